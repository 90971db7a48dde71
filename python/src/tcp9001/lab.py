"""tcp9001-lab from Python: started on a free port in a folder of its own.

`Lab` runs the executable with --listen 127.0.0.1:0, its settings files in
DIR/settings, its journal in DIR/journal.jsonl, its standard error in
DIR/lab.err and its console in DIR/console.log, and by default --http on a
free loopback port for fault rules and settings. It is ready once its ready
file DIR/ready.json (--ready-file, written whole once both sides listen)
names its ports; a lab that ends first raises LabError with what it said.
Other options of the
executable are keyword arguments: `seed=7` is --seed 7, `proxy_writes=True`
is --proxy-writes, a list repeats the option, None or False leaves it out;
so options a newer lab has (`scenario=`, `controllers=`) pass as they are.
"""

import contextlib
import http.client
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from .client import Closed, ConnectFailed, Controller, TimedOut
from .journal import Journal

EXECUTABLE = "tcp9001-lab"
ENVIRONMENT = "TCP9001_LAB"
_ERROR_LINES = 10  # of its standard error, in the error of a lab that ended
# A refused connection to the lab's own listener means it is ending: the
# listener closes a moment before the process can be waited for.
_ENDING_SECONDS = 1.0


class LabError(Exception):
    """The lab could not be found, started or asked, or it ended while in use."""


def find_executable(executable=None):
    """The path of tcp9001-lab: `executable` when given, else the variable
    TCP9001_LAB, else tcp9001-lab on PATH. Raises LabError naming all three."""
    for candidate, source in ((executable, "given"), (os.environ.get(ENVIRONMENT), ENVIRONMENT)):
        if candidate:
            path = shutil.which(candidate) or (candidate if os.path.isfile(candidate) else None)
            if path is None or not os.access(path, os.X_OK):
                raise LabError(f"{EXECUTABLE} {source} as {candidate!r} is no executable file")
            return os.path.abspath(path)
    found = shutil.which(EXECUTABLE)
    if found:
        return found
    raise LabError(f"{EXECUTABLE} not found: give its path with pytest --tcp9001-lab PATH "
                   f"(or Lab(executable=PATH)), set {ENVIRONMENT}=PATH, or put it on PATH")


def option_arguments(options):
    """Command-line arguments of keyword options (see the module's text)."""
    arguments = []
    for key, value in options.items():
        flag = "--" + key.replace("_", "-")
        if value is None or value is False:
            continue
        if value is True:
            arguments.append(flag)
        elif isinstance(value, (list, tuple)):
            for each in value:
                arguments += [flag, os.fspath(each) if isinstance(each, os.PathLike) else str(each)]
        else:
            arguments += [flag, os.fspath(value) if isinstance(value, os.PathLike) else str(value)]
    return arguments


class Lab:
    """One running tcp9001-lab, until `stop`; a context manager too (files
    kept when the block raised)."""

    def __init__(self, executable=None, *, directory=None, http=True, faults=(), quiet=True,
                 start_timeout=10.0, **options):
        self.executable = find_executable(executable)
        self._own_directory = directory is None
        self.directory = pathlib.Path(directory or tempfile.mkdtemp(prefix="tcp9001-lab-"))
        self.directory.mkdir(parents=True, exist_ok=True)
        self.journal = Journal(self.directory / "journal.jsonl", self._serving)
        arguments = [self.executable, "--listen", "127.0.0.1:0",
                     "--dir", str(self.directory / "settings"),
                     "--journal", str(self.journal.path),
                     "--ready-file", str(self.directory / "ready.json")]
        arguments += option_arguments({"quiet": quiet, "http": "127.0.0.1:0" if http else None,
                                       "fault": list(faults), **options})
        self.arguments = arguments
        self.host = self.port = self.http_port = None
        self.stopped = False
        self._error_path = self.directory / "lab.err"
        self.process = None
        # One left by an earlier lab in this folder must not pass for this one's.
        (self.directory / "ready.json").unlink(missing_ok=True)
        try:
            with open(self._error_path, "wb") as errors, \
                    open(self.directory / "console.log", "wb") as console:
                self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL,
                                                stdout=console, stderr=errors, cwd=self.directory)
            self._wait_until_ready(http, start_timeout)
        except BaseException:
            self.stop()  # what it said is in the error
            raise
        self.faults = Faults(self)
        self.settings = Settings(self)

    def _wait_until_ready(self, http, timeout):
        deadline = time.monotonic() + timeout
        while True:
            # Made whole by a rename: once there, it is complete.
            ready = self._read_ready()
            if ready is not None:
                self.host, self.port = ready["protocol"]["address"], ready["protocol"]["port"]
                if http:
                    self.http_port = ready["http"]["port"]
                return
            text = self.errors
            status = self.process.poll()
            if status is not None:
                raise LabError(f"{self.executable} ended with status {status} before it was "
                               f"ready; it said:\n{text.strip()}")
            if time.monotonic() >= deadline:
                raise LabError(f"{self.executable} was not ready within {timeout:g} s; "
                               f"it said:\n{text.strip()}")
            time.sleep(0.01)

    def _read_ready(self):
        try:
            with open(self.directory / "ready.json", encoding="utf-8") as ready:
                return json.load(ready)
        except FileNotFoundError:
            return None

    def _serving(self):
        """True while the lab's serving thread (its main thread) is runnable:
        it has bytes of a client to handle or a journal line to write."""
        try:
            with open(f"/proc/{self.process.pid}/task/{self.process.pid}/stat") as stat:
                return stat.read().rpartition(")")[2].split()[0] == "R"
        except (OSError, IndexError):
            return False

    @property
    def errors(self):
        """What the lab wrote to standard error so far."""
        return self._error_path.read_text(errors="replace")

    @property
    def address(self):
        """(host, port) of the protocol listener."""
        return (self.host, self.port)

    def client(self, timeout=5.0):
        """A `Controller` for this lab. When an exchange fails because the
        lab has ended, it raises the `LabError` of `check_running` instead."""
        return _LabClient(self, timeout)

    @property
    def ended(self):
        """None while the lab runs (or before it started); else how it
        ended: "exit status N" or "killed by signal SIGNAME"."""
        status = None if self.process is None else self.process.poll()
        if status is None:
            return None
        if status >= 0:
            return f"exit status {status}"
        try:
            return f"killed by signal {signal.Signals(-status).name}"
        except ValueError:
            return f"killed by signal {-status}"

    def check_running(self, wait=0.0):
        """Raises `LabError` when the lab was stopped or has ended (waiting
        up to `wait` seconds for an ending one): how it ended and the last
        lines of its standard error."""
        error = self._not_running(wait)
        if error is not None:
            raise error

    def _not_running(self, wait=0.0):
        """The `LabError` of `check_running`, or None while the lab runs."""
        if self.stopped:
            return LabError(f"this lab was stopped (Lab.stop); its folder was {self.directory}")
        deadline = time.monotonic() + wait
        while self.ended is None:
            if time.monotonic() >= deadline:
                return None
            time.sleep(0.01)
        try:
            lines = self.errors.strip().splitlines()[-_ERROR_LINES:]
        except OSError:
            lines = []
        said = "\n".join(lines) if lines else "(nothing)"
        return LabError(f"tcp9001-lab (pid {self.process.pid}) ended while in use: {self.ended}; "
                       f"the last lines of its standard error:\n{said}")

    def stop(self, keep=False):
        """Stops the lab (SIGTERM: its journal complete) and removes its
        folder unless `keep` or it was given. Returns the folder."""
        if not self.stopped:
            self.stopped = True
            if self.process is not None and self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
        if not keep and self._own_directory:
            shutil.rmtree(self.directory, ignore_errors=True)
        return self.directory

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self.stop(keep=kind is not None)

    def __repr__(self):
        return f"<Lab {self.host}:{self.port} in {self.directory}>"

    # ---- the HTTP API -------------------------------------------------------

    def request(self, method, path, body=None):
        """Asks the lab's HTTP API; returns the decoded JSON answer (None for
        an empty one). Raises LabError with the lab's own error text."""
        if self.http_port is None:
            raise LabError("this lab was started with http=False: fault rules and settings "
                           "go through its HTTP API")
        self.check_running()
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.http_port}{path}", data=data,
                                         method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                content = answer.read()
        except urllib.error.HTTPError as error:
            try:
                why = json.loads(error.read()).get("error", "")
            except ValueError:
                why = ""
            raise LabError(f"{method} {path}: {error.code} {why}".rstrip()) from None
        except (urllib.error.URLError, OSError, http.client.HTTPException) as error:
            ended = self._not_running(wait=_ENDING_SECONDS)
            if ended is not None:
                raise ended from None
            reason = getattr(error, "reason", None) or error
            raise LabError(f"{method} {path}: the lab's HTTP API did not answer: {reason}") from None
        return json.loads(content) if content else None


class _LabClient(Controller):
    """A client of a lab's controller that tells a lab that ended from a
    controller that closed."""

    def __init__(self, lab, timeout):
        super().__init__(lab.host, lab.port, timeout)
        self._lab = lab

    def get(self, name, raw=False):
        with self._lab_failure():
            return super().get(name, raw)

    def put(self, name, payload=""):
        with self._lab_failure():
            return super().put(name, payload)

    def ping(self):
        with self._lab_failure():
            return super().ping()

    @contextlib.contextmanager
    def _lab_failure(self):
        try:
            yield
        except ConnectFailed:
            ended = self._lab._not_running(wait=_ENDING_SECONDS)
            if ended is not None:
                raise ended from None
            raise
        except (Closed, TimedOut):
            ended = self._lab._not_running()  # no wait: a close or silence is a fault rule's as often
            if ended is not None:
                raise ended from None
            raise


class Faults:
    """The lab's fault rules (MATCH:ACTION[:WHEN]), changed while it runs."""

    def __init__(self, lab):
        self._lab = lab

    def add(self, rule):
        """Adds `rule` behind the others; returns its id."""
        return self._lab.request("POST", "/api/faults", {"rule": rule})["id"]

    def remove(self, rule_id):
        self._lab.request("DELETE", f"/api/faults/{int(rule_id)}")

    def list(self):
        """The rules in order: dicts of id, rule and matched."""
        return self._lab.request("GET", "/api/faults")

    def clear(self):
        for rule in self.list():
            self.remove(rule["id"])


class Settings:
    """The lab's settings tables, read and written as a command would."""

    def __init__(self, lab):
        self._lab = lab

    def all(self):
        """Both tables as the API gives them: {"ifc": ..., "valve": ..., "valve_keys": ...}."""
        return self._lab.request("GET", "/api/settings")

    def get(self, file, record, colour):
        """One value: `file` "ifc" or "valve", `record` its name, `colour` 1 to 6."""
        for entry in self.all()[file]["records"]:
            if entry["name"] == record:
                return entry["values"][colour - 1]
        raise LabError(f"no record {record!r} in {file}")

    def set(self, file, record, colour, value):
        """Stores one value; returns the value stored."""
        path = f"/api/settings/{file}/{urllib.parse.quote(record)}/{int(colour)}"
        return self._lab.request("PUT", path, {"value": value})["value"]

    def measurements(self):
        """What the measurement commands answer now, per colour, and the histograms."""
        return self._lab.request("GET", "/api/measurements")
