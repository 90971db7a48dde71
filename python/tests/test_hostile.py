"""The package used as a hostile or careless user would: a controller that
announces more than a reply can hold, text the protocol cannot carry, a lab
killed under a test, a hall's journal, payloads of 255,000 bytes in an
assertion's message, a recording test that recorded nothing. Each row says
what is done and what must come of it: an error of the package's own that
says what happened, and nothing crashed, flooded or lost."""

import json
import re
import shutil
import signal
import socket
import textwrap
import threading
import time

import pytest

from tcp9001 import Controller, Journal, JournalMismatch, Lab, LabError, MalformedReply

PLUGIN = ["-p", "tcp9001.plugin", "-p", "no:cacheprovider"]
LONG = 255000  # a payload's bytes, as a rig may write a blob


class FakeController:
    """A controller on a free loopback port that answers the first command
    header of one client with `header`, then each "NEXT" with 1,024 bytes
    of 'x', up to 400 of them (more than a reply may have). It keeps what
    the client sent after that header."""

    def __init__(self, header):
        self.header = header
        self.after_header = bytearray()
        self.connected = False
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(5)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        try:
            connection, _ = self._listener.accept()
        except OSError:
            return
        self.connected = True
        with connection:
            connection.settimeout(5)
            try:
                command = b""
                while len(command) < 23:
                    part = connection.recv(23 - len(command))
                    if not part:
                        return
                    command += part
                connection.sendall(self.header)
                while (part := connection.recv(4096)) and len(self.after_header) < 4 * 400:
                    self.after_header += part
                    for _ in range(part.count(b"NEXT")):
                        connection.sendall(b"x" * 1024)
            except OSError:
                return

    def close(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)  # wakes a waiting accept
        except OSError:
            pass
        self._listener.close()
        self._thread.join(timeout=10)


@pytest.fixture
def fake():
    made = []

    def start(header=b""):
        made.append(FakeController(header))
        return made[-1]
    yield start
    for controller in made:
        controller.close()


def long_length_header(fake, header):
    controller = fake(header)
    client = Controller("127.0.0.1", controller.port, timeout=5)
    started = time.monotonic()
    try:
        client.get("IFC_get_stat")
    finally:
        took = time.monotonic() - started
        client.close()
        controller.close()
        # Not one NEXT: the client read nothing past the header.
        assert bytes(controller.after_header) in (b"", b"DISCONNECT".ljust(23, b"\0"))
        assert took < 3


def not_latin1(fake, call):
    controller = fake()
    client = Controller("127.0.0.1", controller.port, timeout=5)
    try:
        getattr(client, call[0])(*call[1:])
    finally:
        client.close()
        controller.close()
        assert not controller.connected  # refused before anything was sent


def killed(how, then):
    """A lab ended by signal `how` while in use, then `then(lab)`."""
    lab = Lab()
    try:
        lab.client().get("IFC_get_stat")  # it served
        lab.process.send_signal(how)
        lab.process.wait(timeout=10)
        then(lab)
    finally:
        lab.stop()


def stopped_then_asked():
    lab = Lab()
    lab.stop()
    lab.faults.list()


# (what is done, what it does, the error, words its message holds)
HOSTILE = [
    ("a length header of 256001", lambda fake: long_length_header(fake, b"LEN0000256001"),
     MalformedReply, "GET IFC_get_stat: the length header b'LEN0000256001' announces 256001 bytes; "
                     "a reply has at most 256000"),
    ("a length header of 9999999999", lambda fake: long_length_header(fake, b"LEN9999999999"),
     MalformedReply, "the length header b'LEN9999999999' announces 9999999999 bytes"),
    ("a GET name outside latin-1", lambda fake: not_latin1(fake, ("get", "IFC_get_\u20ac")),
     ValueError, "the name of GET 'IFC_get_\u20ac' holds '\u20ac' (U+20AC) at character 8: "
                 "the protocol carries bytes, one a character (latin-1, U+0000 to U+00FF)"),
    ("a PUT name outside latin-1", lambda fake: not_latin1(fake, ("put", "IFC_set_\u0161", "a:1")),
     ValueError, "the name of PUT 'IFC_set_\u0161' holds '\u0161' (U+0161) at character 8"),
    ("a PUT payload outside latin-1",
     lambda fake: not_latin1(fake, ("put", "IFC_set_stat", "note:caf\u00e9 \u2603")),
     ValueError, "the payload of PUT 'IFC_set_stat' holds '\u2603' (U+2603) at character 10"),
    ("a dict item outside latin-1",
     lambda fake: not_latin1(fake, ("put", "IFC_set_stat", {"note": "\U0001F600"})),
     ValueError, "the payload of PUT 'IFC_set_stat' holds '\U0001F600' (U+1F600) at character 5"),
    ("a lab killed, then a fault rule added",
     lambda fake: killed(signal.SIGKILL, lambda lab: lab.faults.add("IFC_get_stat:close")),
     LabError, "ended while in use: killed by signal SIGKILL; the last lines of its standard "
               "error:\ntcp9001-lab: listening on 127.0.0.1:"),
    ("a lab killed, then a GET by its client",
     lambda fake: killed(signal.SIGKILL, lambda lab: lab.client().get("IFC_get_stat")),
     LabError, "ended while in use: killed by signal SIGKILL; the last lines of its standard "
               "error:\ntcp9001-lab: listening on 127.0.0.1:"),
    ("a lab ended by someone else's SIGTERM, then its settings read",
     lambda fake: killed(signal.SIGTERM, lambda lab: lab.settings.all()),
     LabError, "ended while in use: exit status 0; the last lines of its standard error:\n"),
    ("a lab stopped, then asked", lambda fake: stopped_then_asked(),
     LabError, "this lab was stopped (Lab.stop); its folder was /"),
]


@pytest.mark.parametrize("act, error, words", [row[1:] for row in HOSTILE],
                         ids=[row[0] for row in HOSTILE])
def test_hostile_use_is_its_own_clear_error(fake, act, error, words):
    with pytest.raises(error) as raised:
        act(fake)
    assert words in str(raised.value)
    # Its own error alone, not one of urllib or the codec behind it.
    assert raised.value.__context__ is None or raised.value.__suppress_context__


def test_a_reply_of_256000_bytes_is_still_read(fake):
    controller = fake(b"LEN0000256000")
    with Controller("127.0.0.1", controller.port) as client:
        assert client.get("IFC_get_stat", raw=True) == b"x" * 256000


# ---- a hall's journal -------------------------------------------------------

def hall_addresses(lab):
    """The first and the last controller of a hall, as it says when it starts."""
    said = re.search(r"a hall of \d+ controllers, (\S+) to (\S+), on", lab.errors)
    return said.group(1), said.group(2)


def test_a_halls_journal_is_read_and_filtered_by_controller():
    with Lab(controllers=2) as lab:
        first, last = hall_addresses(lab)
        for address, payload in ((first, "to:11 tw:111"), (last, "to:22 tw:222")):
            host, port = address.rsplit(":", 1)
            with Controller(host, int(port)) as client:
                client.put("IFC_set_to_tw_1", payload)
        assert lab.journal.controllers == [first, last]
        assert len(lab.journal) == 4  # a line written by one controller may pass another's
        for address, payload in ((first, "to:11 tw:111"), (last, "to:22 tw:222")):
            assert [(e.controller, e.verb, e.payload) for e in lab.journal.of(address)] == [
                (address, "PUT", payload), (address, "DISCONNECT", None)]
        second = lab.journal.of(last)
        second.assert_put("IFC_set_to_tw_1", {"to": 22}, times=1)
        with pytest.raises(JournalMismatch, match=r"closest:\n  #\d \[" + last
                           + r'\] PUT IFC_set_to_tw_1 "to:22 tw:222" \(ok\): to is 22, not 11$'):
            second.assert_put("IFC_set_to_tw_1", {"to": 11})
        assert second.wait_for(lambda e: e.verb == "PUT").payload == "to:22 tw:222"


def test_members_a_newer_lab_adds_or_leaves_out_are_no_error(tmp_path):
    path = tmp_path / "journal.jsonl"
    path.write_text(
        '{"id":7,"at":"2026-01-31T12:00:00.000Z","controller":"127.1.0.2:9001","connection":1,'
        '"verb":"GET","name":"IFC_get_stat","payload":null,"reply":"color:1 ","outcome":"ok",'
        '"ms":0,"phase":"night","weather":{"rain":true}}\n'
        '{"verb":"PING","outcome":"ok"}\n')
    first, second = Journal(path)
    assert (first.controller, first.extra) == ("127.1.0.2:9001", {"phase": "night",
                                                                 "weather": {"rain": True}})
    assert (second.verb, second.connection, second.at) == ("PING", None, None)
    assert str(second) == "#2 PING (ok)"


# A rig whose failing tests use a hall, and a journal a newer lab wrote:
# the report of each shows its lab's exchanges, and the run goes on.
HALL_RIG = """
import pytest
from tcp9001 import Lab

@pytest.mark.tcp9001(controllers=2)
def test_a_hall_fails(lab):
    lab.client().put("IFC_set_to_tw_1", "to:1 tw:2")
    assert False, "the rig's own failure"

def test_an_odd_journal_fails(lab):
    with open(lab.journal.path, "a") as journal:
        journal.write('{"verb":"GET"}\\n[1,2]\\nnot json\\n')
    assert False, "the rig's own failure"

def test_after_them(lab):
    lab.client().get("IFC_get_stat")
"""


def remove_kept(result):
    for folder in set(re.findall(r"its files are kept in (\S+)", result.stdout.str())):
        shutil.rmtree(folder, ignore_errors=True)


def test_a_failed_hall_test_is_reported_and_the_run_goes_on(pytester):
    pytester.makepyfile(test_rig=HALL_RIG)
    result = pytester.runpytest_subprocess(*PLUGIN)
    remove_kept(result)
    assert "INTERNALERROR" not in result.stdout.str() + result.stderr.str()
    result.assert_outcomes(passed=1, failed=2)
    result.stdout.re_match_lines([
        r".*tcp9001-lab 127\.0\.0\.1:\d+: the last exchanges of its journal.*",
        r'#1 \[127\.0\.0\.1:\d+\] PUT IFC_set_to_tw_1 "to:1 tw:2" \(ok\)',
        r".*tcp9001-lab 127\.0\.0\.1:\d+: the last exchanges of its journal.*",
        r"\(its journal could not be read: ValueError: .*/journal\.jsonl: line 2 is no JSON "
        r"object: b'\[1,2\]'\)",
    ])


def test_a_lab_killed_under_a_test_is_said_in_its_report(pytester):
    pytester.makepyfile(textwrap.dedent("""
        import signal
        def test_it(lab):
            lab.client().get("IFC_get_stat")
            lab.journal.wait_for(lambda e: e.verb == "GET")  # its line comes after the reply
            lab.process.send_signal(signal.SIGKILL)
            lab.process.wait()
            assert False, "the rig's own failure"
        """))
    result = pytester.runpytest_subprocess(*PLUGIN)
    remove_kept(result)
    result.assert_outcomes(failed=1)
    result.stdout.re_match_lines([
        r"#1 GET IFC_get_stat -> .*",
        r"tcp9001-lab \(pid \d+\) ended while in use: killed by signal SIGKILL; the last lines "
        r"of its standard error:",
        r"tcp9001-lab: listening on 127\.0\.0\.1:\d+",
    ])


# ---- long payloads in an assertion's message --------------------------------

def journal_of_long_puts(tmp_path, count):
    lines = [json.dumps({"at": "2026-01-31T12:00:00.000Z", "connection": n, "verb": "PUT",
                         "name": "MLETOFF_set_btnstat", "payload": chr(ord("a") + n) * LONG,
                         "reply": None, "outcome": "ok", "ms": 3}) for n in range(count)]
    (tmp_path / "journal.jsonl").write_text("\n".join(lines) + "\n")
    return Journal(tmp_path / "journal.jsonl")


# (what, the assertion, the start of its message)
LONG_MESSAGES = [
    ("a long payload none has", lambda j: j.assert_put("MLETOFF_set_btnstat", "b" * LONG + "!"),
     "expected PUT MLETOFF_set_btnstat with payload \"" + "b" * 60 + "...\" (255001 bytes) at "
     "least once; none came.\nclosest:\n  #1 PUT MLETOFF_set_btnstat \"" + "a" * 60
     + "...\" (255000 bytes) (ok): payload \"" + "a" * 60 + "...\" (255000 bytes), not \""
     + "b" * 60 + "...\" (255001 bytes): they differ from byte 0 on, \""),
    ("long payloads too often", lambda j: j.assert_put("MLETOFF_set_btnstat", times=1),
     "expected PUT MLETOFF_set_btnstat exactly once; it came 3 times:\n  #1 PUT "
     "MLETOFF_set_btnstat \"" + "a" * 60 + "...\" (255000 bytes) (ok)\n"),
    ("long payloads written", lambda j: j.assert_nothing_written(), "expected nothing written; 3 PUTs came:\n"),
    ("a long item none has",
     lambda j: j.assert_put("MLETOFF_set_btnstat", {"x" * LONG: "y" * LONG}),
     "expected PUT MLETOFF_set_btnstat with " + "x" * 60 + "... at least once; none came."),
    ("long names", lambda j: j.assert_get("IFC_get_" + "n" * LONG, after="PUT " + "m" * LONG),
     "expected GET IFC_get_" + "n" * 52 + "... at least once; none came.\nclosest:\n"),
]


@pytest.mark.parametrize("check, start", [row[1:] for row in LONG_MESSAGES],
                         ids=[row[0] for row in LONG_MESSAGES])
def test_long_payloads_are_cut_in_a_message(tmp_path, check, start):
    with pytest.raises(JournalMismatch) as raised:
        check(journal_of_long_puts(tmp_path, 3))
    message = str(raised.value)
    assert message.startswith(start), message[:2000]
    assert len(message) < 10000


def test_a_long_list_of_exchanges_is_cut_with_a_count(tmp_path):
    with pytest.raises(JournalMismatch) as raised:
        journal_of_long_puts(tmp_path, 25).assert_nothing_written()
    lines = str(raised.value).splitlines()
    assert lines[0] == "expected nothing written; 25 PUTs came:"
    assert lines[10].startswith("  #10 PUT MLETOFF_set_btnstat \"" + "j" * 60)
    assert lines[11:] == ["  ... and 15 more"]


def test_long_payloads_differing_late_say_where(tmp_path):
    journal = journal_of_long_puts(tmp_path, 1)
    with pytest.raises(JournalMismatch) as raised:
        journal.assert_put("MLETOFF_set_btnstat", "a" * 200000 + "Z" + "a" * 54999)
    assert str(raised.value).endswith(
        ": they differ from byte 200000 on, \"" + "a" * 60 + "...\" not \"Z" + "a" * 59 + "...\"")


# ---- a recording test that recorded nothing ---------------------------------

QUIET_RIG = """
import pytest

@pytest.mark.tcp9001(recording="recordings/quiet.jsonl")
def test_quiet(lab):
    pass
"""


def test_a_recording_test_that_recorded_nothing_keeps_the_good_recording(pytester):
    pytester.makepyfile(test_rig=QUIET_RIG)
    good = ('{"command":"GET","name":"IFC_get_stat","payload":null,"header":"LEN0000000025",'
            '"reply":"color:1 mode:0 totw_sw:0 "}\n')
    (pytester.path / "recordings").mkdir()
    (pytester.path / "recordings" / "quiet.jsonl").write_text(good)
    with Lab() as controller:
        result = pytester.runpytest_subprocess(
            *PLUGIN, "--tcp9001-controller", f"127.0.0.1:{controller.port}")
    result.assert_outcomes(passed=1, warnings=1)
    result.stdout.fnmatch_lines(["*the test recorded nothing: */recordings/quiet.jsonl is kept as "
                                 "it was*"])
    assert (pytester.path / "recordings" / "quiet.jsonl").read_text() == good


def test_a_message_of_control_bytes_stays_short(tmp_path):
    # Each such byte is six characters quoted ("\u0002"), the most a text takes.
    lines = [json.dumps({"at": "2026-01-31T12:00:00.000Z", "connection": n, "verb": "PUT",
                         "name": "\x01" * 300, "payload": "\x02" * LONG, "reply": "\x03" * LONG,
                         "outcome": "fault:close", "ms": 1}) for n in range(30)]
    (tmp_path / "journal.jsonl").write_text("\n".join(lines) + "\n")
    journal = Journal(tmp_path / "journal.jsonl")
    for check in (lambda: journal.assert_put("\x01" * 300, "\x04" * LONG),
                  lambda: journal.assert_put("\x01" * 300, times=1),
                  lambda: journal.assert_no_failures()):
        with pytest.raises(JournalMismatch) as raised:
            check()
        assert len(str(raised.value)) < 10000
