"""The pytest plugin (entry point pytest11 "tcp9001"): labs as fixtures.

`lab`: a fresh tcp9001-lab for each test, seeded from the test's own id so
that a rerun gets the same measurements; options from the marker
`@pytest.mark.tcp9001(...)` (Lab's keyword arguments, and `recording=FILE`
for record or replay). `shared_lab`: one lab for the whole run. When a test
fails, its report shows the journal's last exchanges and the lab's files
are kept (the report says where).
"""

import os
import pathlib
import warnings
import zlib

import pytest

from .lab import Lab, LabError

_REPORT_EXCHANGES = 10
_failed_key = pytest.StashKey[bool]()
_shared_key = pytest.StashKey[dict]()


def pytest_addoption(parser):
    group = parser.getgroup("tcp9001", "tcp9001-lab fixtures")
    group.addoption("--tcp9001-lab", metavar="PATH", dest="tcp9001_lab",
                    help="the tcp9001-lab executable (default: $TCP9001_LAB, else PATH)")
    group.addoption("--tcp9001-seed", metavar="N", dest="tcp9001_seed", type=int,
                    help="one measurement seed for every lab instead of one from each test's id")
    group.addoption("--tcp9001-controller", metavar="ADDR:PORT", dest="tcp9001_controller",
                    help="record: tests marked with a recording run against this controller "
                         "through a recording lab, and their recordings are written anew")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "tcp9001(**options): options of the test's lab (seed, faults, http, any option of "
        "tcp9001-lab as keyword); recording=FILE records with --tcp9001-controller, else replays")


def seed_of(node_id):
    """The measurement seed of a test: a checksum of its id, the same on
    every run and machine."""
    return zlib.crc32(node_id.encode())


def _record_or_replay(request, recording, options):
    """Sets the options of a test with a recording; returns where a new
    recording goes. With a controller: proxy to it and record into the lab's
    folder (its working directory). Without: replay, the proxy's options
    left out. A skip when there is neither."""
    path = pathlib.Path(recording)
    if not path.is_absolute():
        path = request.node.path.parent / path
    controller = request.config.getoption("tcp9001_controller")
    if controller:
        options.update(proxy=controller, record="recording.jsonl")
        return path
    if not path.is_file():
        pytest.skip(f"no recording {path}: record it against a controller with "
                    f"pytest --tcp9001-controller ADDR:PORT {request.node.nodeid}")
    options.pop("proxy_writes", None)
    options["replay"] = path
    return None


@pytest.fixture
def lab(request):
    """A fresh tcp9001-lab for this test (see the module's text)."""
    marker = request.node.get_closest_marker("tcp9001")
    options = dict(marker.kwargs) if marker else {}
    fixed_seed = request.config.getoption("tcp9001_seed")
    options.setdefault("seed", fixed_seed if fixed_seed is not None else seed_of(request.node.nodeid))
    recording = options.pop("recording", None)
    target = _record_or_replay(request, recording, options) if recording is not None else None
    the_lab = Lab(request.config.getoption("tcp9001_lab"), **options)
    yield the_lab
    failed = request.node.stash.get(_failed_key, False)
    the_lab.stop(keep=True)  # stopped, its folder still there
    # A new recording replaces the old one only when its test passed, and
    # only when it holds something: an empty one would lose a good file.
    if target is not None and not failed:
        _keep_recording(the_lab.directory / "recording.jsonl", target)
    the_lab.stop(keep=failed)


def _keep_recording(recorded, target):
    """Moves the new recording to `target`; one with nothing recorded
    leaves an existing `target` as it was, saying so."""
    if not recorded.is_file() or recorded.stat().st_size == 0:
        if target.exists():
            warnings.warn(pytest.PytestWarning(
                f"the test recorded nothing: {target} is kept as it was"), stacklevel=1)
            return
        if not recorded.is_file():
            recorded.touch()
    target.parent.mkdir(parents=True, exist_ok=True)
    os.replace(recorded, target)


@pytest.fixture(scope="session")
def shared_lab(request):
    """One tcp9001-lab for the whole run, for suites where a start per test
    costs too much. Its files are kept when any test that used it failed."""
    fixed_seed = request.config.getoption("tcp9001_seed")
    the_lab = Lab(request.config.getoption("tcp9001_lab"),
                  seed=fixed_seed if fixed_seed is not None else seed_of("shared_lab"))
    state = request.config.stash[_shared_key] = {"lab": the_lab, "failed": False}
    yield the_lab
    the_lab.stop(keep=state["failed"])


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    item.stash[_failed_key] = True
    shared = item.config.stash.get(_shared_key, {})
    labs = [value for value in getattr(item, "funcargs", {}).values() if isinstance(value, Lab)]
    for the_lab in labs:
        if the_lab is shared.get("lab"):
            shared["failed"] = True
        report.sections.append((
            f"tcp9001-lab {the_lab.host}:{the_lab.port}: the last exchanges of its journal",
            _report_of(the_lab)))


def _report_of(the_lab):
    """The report's section on a lab: whatever its journal holds, this hook
    must not fail, or pytest's whole run would end."""
    try:
        lines = [str(e) for e in the_lab.journal.last(_REPORT_EXCHANGES)] or ["(no exchange)"]
    except Exception as error:
        lines = [f"(its journal could not be read: {type(error).__name__}: {error})"]
    try:
        if not the_lab.stopped:
            the_lab.check_running()  # a lab that ended on its own says how
    except LabError as error:
        lines.append(str(error))
    return "\n".join(lines) + f"\nits files are kept in {the_lab.directory}"

