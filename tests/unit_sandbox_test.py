#!/usr/bin/env python3
"""The sandbox of the package's three systemd units, without a running
systemd (none runs here, so no unit is started):

  unit_sandbox_test.py score SOURCE_DIR
    systemd-analyze security --offline=true rates each unit (the template
    as the instance tcp9001-lab@127.0.1.7) 2.0 or lower, "OK".

  unit_sandbox_test.py calls SOURCE_DIR TCP9001 LAB IFCCTL
    each program run the way its unit runs it (its ExecStart, the hall with
    the unit's open-file limit and its HTTP side) under strace while it
    serves a PING, a PUT, GETs and its stop; every system call it makes is
    one the unit's SystemCallFilter= lets through, as systemd-analyze
    spells the groups out, and every socket it opens of a family that
    RestrictAddressFamilies= allows. The hall also starts and serves with
    its unit's LimitNOFILE, which a hall of its default size needs (more
    than the usual 1024 files): started with the soft limit 1024 and the
    unit's as the hard one, it raises the soft one through its filter. Needs 127.0.1.7:9001 and
    127.1.0.1-127.1.3.232:9001 (run it through own-network.sh).

Exit 77 (skip) without systemd-analyze (Debian package systemd) or, for
calls, strace.
"""
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

UNITS = ["tcp9001.service", "tcp9001-lab@.service", "tcp9001-hall.service"]
THRESHOLD = 2.0
failures = []


def fail(message):
    print("FAIL:", message)
    failures.append(message)


def need(program, package):
    if shutil.which(program, path=os.environ.get("PATH", "") + ":/usr/bin:/bin") is None:
        print(f"skipped: no {program} (Debian package {package})")
        sys.exit(77)


def settings(unit_path):
    """The unit's [Service] settings: name -> every value given, in order."""
    found = {}
    section = None
    for line in open(unit_path, encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line
            continue
        if section == "[Service]" and "=" in line:
            name, value = line.split("=", 1)
            found.setdefault(name, []).append(value)
    return found


def score(source):
    need("systemd-analyze", "systemd")
    with tempfile.TemporaryDirectory(prefix="tcp9001-sandbox-") as root:
        units = os.path.join(root, "usr/lib/systemd/system")
        shutil.copytree("/usr/lib/systemd/system", units, symlinks=True)
        for unit in UNITS:
            shutil.copy(os.path.join(source, "packaging", unit), units)
        for unit in ["tcp9001.service", "tcp9001-lab@127.0.1.7.service", "tcp9001-hall.service"]:
            run = subprocess.run(
                ["systemd-analyze", "security", "--offline=true", f"--root={root}",
                 f"--threshold={int(THRESHOLD * 10)}", "--no-pager", unit],
                capture_output=True, text=True)
            overall = re.search(r"Overall exposure level for \S+: (\d+\.\d) (\w+)", run.stdout)
            if overall is None:
                fail(f"{unit}: no overall exposure level:\n{run.stdout}{run.stderr}")
                continue
            level, word = float(overall.group(1)), overall.group(2)
            print(f"{unit}: {level} {word}")
            if level > THRESHOLD or word != "OK" or run.returncode != 0:
                exposed = [line for line in run.stdout.splitlines() if line.startswith("✗")]
                fail(f"{unit}: exposure {level} {word} (status {run.returncode}), above {THRESHOLD}:\n"
                     + "\n".join(exposed))


def syscall_groups():
    """Every group of systemd's system call filter: name -> its members."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"],
                             capture_output=True, text=True, check=True).stdout
    groups, current = {}, None
    for line in listing.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif line.startswith("    ") and not line.strip().startswith("#") and current is not None:
            current.append(line.strip())
    return groups


def expand(item, groups):
    if not item.startswith("@"):
        return {item}
    calls = set()
    for member in groups[item]:
        calls |= expand(member, groups)
    return calls


def allowed_calls(unit_settings, groups):
    """The system calls a unit's SystemCallFilter= lines let through: the
    allow lists joined, then each ~ list taken away."""
    allowed, denied = set(), set()
    for value in unit_settings.get("SystemCallFilter", []):
        deny = value.startswith("~")
        for item in value.lstrip("~").split():
            (denied if deny else allowed).update(expand(item, groups))
    if not allowed:
        fail("no SystemCallFilter= allow list")
    return allowed - denied


TRACE_LINE = re.compile(r"^\d+\s+(?:<\.\.\. )?([a-z0-9_]+)[( ]")
SOCKET_CALL = re.compile(r"^\d+\s+socket\((AF_[A-Z0-9]+)")


def traced(trace_file):
    """The system calls and socket families in an strace -f output."""
    calls, families = set(), set()
    for line in open(trace_file, encoding="utf-8", errors="replace"):
        match = TRACE_LINE.match(line)
        if match:
            calls.add(match.group(1))
        match = SOCKET_CALL.match(line)
        if match:
            families.add(match.group(1))
    return calls, families


class Traced:
    """A program run under strace -f; stop() sends SIGTERM to the program
    (strace's child) as systemd's stop does, and waits for both."""

    def __init__(self, trace_file, argv, **popen):
        self.strace = subprocess.Popen(["strace", "-f", "-qq", "-o", trace_file, *argv],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **popen)

    def pid(self):
        for _ in range(100):
            children = f"/proc/{self.strace.pid}/task/{self.strace.pid}/children"
            try:
                found = open(children).read().split()
            except OSError:
                found = []
            if found:
                return int(found[0])
            time.sleep(0.05)
        return None

    def stop(self):
        pid = self.pid()
        if pid is not None:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        try:
            self.strace.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.strace.kill()
            self.strace.wait()
            fail("the program did not end on SIGTERM")


def exchange(ifcctl, host, scratch):
    """A client's session with the controller at host:9001: waits for it,
    then a PUT and GETs."""
    for args in (["ping", "--wait", "10"], ["put", "IFC_set_to_tw_1", "to:100 tw:250"],
                 ["get", "IFC_get_Tot_Twt_1"], ["get", "IFC_get_stat"], ["get", "IFC_get_histo_ave_3"]):
        run = subprocess.run([ifcctl, "--host", host, *args], capture_output=True, text=True,
                             cwd=scratch, timeout=30)
        if run.returncode != 0:
            fail(f"ifcctl --host {host} {' '.join(args)}: status {run.returncode}: {run.stderr.strip()}")
            return
    if run.stdout.split()[-1] != "tw:242":
        fail(f"{host}: IFC_get_histo_ave_3 answered {run.stdout!r}")


def check_trace(unit, trace_file, unit_settings, groups):
    failures_before = len(failures)
    calls, families = traced(trace_file)
    if not calls:
        fail(f"{unit}: nothing traced")
        return
    outside = sorted(calls - allowed_calls(unit_settings, groups))
    if outside:
        fail(f"{unit}: system calls its SystemCallFilter= refuses: {' '.join(outside)}")
    allowed_families = set(" ".join(unit_settings.get("RestrictAddressFamilies", [])).split())
    if not allowed_families or any(f.startswith("~") for f in allowed_families):
        fail(f"{unit}: RestrictAddressFamilies= is no allow list: {allowed_families}")
    if families - allowed_families:
        fail(f"{unit}: opens sockets of {sorted(families - allowed_families)}, "
             f"RestrictAddressFamilies= allows {sorted(allowed_families)}")
    if "bind" not in calls or "AF_INET" not in families:
        fail(f"{unit}: no listener was traced")
    if len(failures) == failures_before:
        print(f"{unit}: {len(calls)} system calls, sockets {sorted(families)}: all let through")


def calls(source, tcp9001, lab, ifcctl):
    need("systemd-analyze", "systemd")
    need("strace", "strace")
    groups = syscall_groups()
    units = {unit: settings(os.path.join(source, "packaging", unit)) for unit in UNITS}
    scratch = tempfile.mkdtemp(prefix="tcp9001-sandbox-")
    try:
        # tcp9001.service: /usr/bin/tcp9001 in its working directory.
        unit = "tcp9001.service"
        if units[unit]["ExecStart"] != ["/usr/bin/tcp9001"]:
            fail(f"{unit}: ExecStart is {units[unit]['ExecStart']}")
        folder = os.path.join(scratch, "tcp9001")
        os.mkdir(folder)
        server = Traced(os.path.join(scratch, "tcp9001.trace"), [tcp9001], cwd=folder)
        try:
            exchange(ifcctl, "127.0.0.1", scratch)
        finally:
            server.stop()
        check_trace(unit, os.path.join(scratch, "tcp9001.trace"), units[unit], groups)

        # tcp9001-lab@127.0.1.7: the instance script, %i and %S filled in.
        unit = "tcp9001-lab@.service"
        words = units[unit]["ExecStart"][0].replace("%i", "127.0.1.7").replace(
            "%S", os.path.join(scratch, "state")).split()
        if words[0] != "/usr/libexec/tcp9001/tcp9001-lab-instance":
            fail(f"{unit}: ExecStart runs {words[0]}")
        os.makedirs(os.path.join(scratch, "state/tcp9001-lab/127.0.1.7"))
        instance = Traced(os.path.join(scratch, "lab.trace"),
                          ["sh", os.path.join(source, "packaging/tcp9001-lab-instance"), *words[1:]],
                          env=dict(os.environ, TCP9001_LAB=lab))
        try:
            exchange(ifcctl, "127.0.1.7", scratch)
        finally:
            instance.stop()
        check_trace(unit, os.path.join(scratch, "lab.trace"), units[unit], groups)

        # tcp9001-hall.service: its default size and first address, with the
        # HTTP side its comment shows, under its LimitNOFILE.
        unit = "tcp9001-hall.service"
        hall = units[unit]
        limit = int(hall["LimitNOFILE"][0])
        environment = dict(item.split("=", 1) for value in hall["Environment"] for item in value.split())
        environment["HALL_OPTIONS"] = "--http 127.0.0.1:0 --ready-file " + os.path.join(scratch, "hall.json")
        state = os.path.join(scratch, "hall-state")
        os.makedirs(os.path.join(state, "tcp9001-hall"))
        command = hall["ExecStart"][0].replace("%S", state)
        command = re.sub(r"\$\{(\w+)\}", lambda m: environment[m.group(1)], command)
        command = re.sub(r"\$(\w+)", lambda m: environment[m.group(1)], command)
        words = command.split()
        if words[0] != "/usr/bin/tcp9001-lab":
            fail(f"{unit}: ExecStart runs {words[0]}")
        controllers = int(environment["HALL_CONTROLLERS"])
        # A listener and a connection per controller, and a few more.
        if 2 * controllers + 16 <= 1024:
            fail(f"{unit}: a default hall of {controllers} no longer needs its LimitNOFILE")
        for call in ("setrlimit", "prlimit64", "getrlimit"):
            if call not in allowed_calls(hall, groups):
                fail(f"{unit}: its filter refuses {call}, with which the hall reaches its open-file limit")

        # The unit's limit as the hard one (or this machine's highest, when
        # lower and not to be raised), and the usual 1024 as the soft one,
        # which the hall raises through its filter.
        machine_hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if machine_hard != resource.RLIM_INFINITY and machine_hard < limit:
            print(f"{unit}: LimitNOFILE={limit} is above this machine's hard limit {machine_hard}: "
                  f"the hall runs with {machine_hard}")
            limit = machine_hard

        def with_the_units_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, limit))

        server = Traced(os.path.join(scratch, "hall.trace"), [lab, *words[1:]],
                        preexec_fn=with_the_units_limit, cwd=os.path.join(state, "tcp9001-hall"))
        try:
            ready = None
            for _ in range(300):
                if os.path.exists(os.path.join(scratch, "hall.json")) or server.strace.poll() is not None:
                    break
                time.sleep(0.1)
            if os.path.exists(os.path.join(scratch, "hall.json")):
                ready = json.load(open(os.path.join(scratch, "hall.json")))
            if ready is None:
                fail(f"{unit}: the hall did not start: {server.strace.stderr.read().decode() if server.strace.poll() is not None else 'no ready file'}")
            else:
                if (ready["controllers"], ready["protocol"]["last_address"]) != (controllers, "127.1.3.232"):
                    fail(f"{unit}: the ready file says {ready}")
                pid = server.pid()
                limits = open(f"/proc/{pid}/limits").read()
                soft = re.search(r"Max open files\s+(\d+)", limits).group(1)
                if not 2 * controllers < int(soft) <= limit:
                    fail(f"{unit}: the hall's open-file limit is {soft}: not raised from 1024 "
                         f"to what {controllers} controllers need, within {limit}")
                else:
                    print(f"{unit}: the hall raised its open-file limit from 1024 to {soft}")
                exchange(ifcctl, "127.1.3.232", scratch)
                port = ready["http"]["port"]
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/controllers/999", timeout=10) as reply:
                    if reply.status != 200:
                        fail(f"{unit}: GET /api/controllers/999: {reply.status}")
        finally:
            server.stop()
        check_trace(unit, os.path.join(scratch, "hall.trace"), hall, groups)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    mode = sys.argv[1]
    if mode == "score":
        score(sys.argv[2])
    elif mode == "calls":
        calls(*sys.argv[2:6])
    else:
        sys.exit(f"usage: {sys.argv[0]} score SOURCE_DIR | calls SOURCE_DIR TCP9001 LAB IFCCTL")
    if failures:
        sys.exit(1)
    print("the units' sandboxes hold what their programs do" if mode == "calls"
          else f"every unit rated {THRESHOLD} or lower")


if __name__ == "__main__":
    main()
