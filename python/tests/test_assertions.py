"""The journal assertions, each holding and failing, with the message a
failure prints, on a journal written as the lab writes it."""

import textwrap

import pytest

from tcp9001 import Journal, JournalMismatch

# A rig's session, line for line in the lab's format.
SESSION = textwrap.dedent("""\
    {"at":"2026-01-31T12:00:00.000Z","connection":1,"verb":"GET","name":"IFC_get_stat","payload":null,"reply":"color:1 mode:0 totw_sw:0 ","outcome":"ok","ms":0}
    {"at":"2026-01-31T12:00:00.010Z","connection":1,"verb":"PUT","name":"IFC_set_to_tw_2","payload":"to:100 tw:250","reply":null,"outcome":"ok","ms":1}
    {"at":"2026-01-31T12:00:00.020Z","connection":1,"verb":"PUT","name":"IFC_set_to_tw_1","payload":"to:90 tw:250","reply":null,"outcome":"ok","ms":1}
    {"at":"2026-01-31T12:00:00.030Z","connection":1,"verb":"GET","name":"IFC_get_Tot_Twt_1","payload":null,"reply":"to:90 tw:250 ","outcome":"ok","ms":0}
    {"at":"2026-01-31T12:00:00.040Z","connection":1,"verb":"PUT","name":"IFC_set_to_tw_1","payload":"to:100 tw:250","reply":null,"outcome":"ok","ms":1}
    {"at":"2026-01-31T12:00:00.050Z","connection":2,"verb":"GET","name":"IFC_get_histo_ave_1","payload":null,"reply":"","outcome":"fault:close","ms":0}
    {"at":"2026-01-31T12:00:00.060Z","connection":3,"verb":"PUT","name":"IFC_set_stat","payload":"color:2 mode:0 totw_sw:0","reply":null,"outcome":"not-forwarded","ms":0}
    """)

QUIET = textwrap.dedent("""\
    {"at":"2026-01-31T12:00:00.000Z","connection":1,"verb":"GET","name":"IFC_get_stat","payload":null,"reply":"color:1 mode:0 totw_sw:0 ","outcome":"ok","ms":0}
    {"at":"2026-01-31T12:00:00.010Z","connection":1,"verb":"DISCONNECT","name":null,"payload":null,"reply":null,"outcome":"ok","ms":0}
    """)

HOLDING = [
    (SESSION, lambda j: j.assert_put("IFC_set_to_tw_1", {"to": 100}, times=1)),
    (SESSION, lambda j: j.assert_put("IFC_set_to_tw_1", "to:90 tw:250", after="GET IFC_get_stat")),
    (SESSION, lambda j: j.assert_put("IFC_set_to_tw_1", times=2)),
    (SESSION, lambda j: j.assert_put("IFC_set_to_tw_3", times=0)),
    (SESSION, lambda j: j.assert_put("IFC_set_to_tw_2", {"to": 100}, before="IFC_get_Tot_Twt_1")),
    (SESSION, lambda j: j.assert_get("IFC_get_Tot_Twt_1", times=1, after="PUT IFC_set_to_tw_2")),
    (QUIET, lambda j: j.assert_nothing_written()),
    (QUIET, lambda j: j.assert_no_failures()),
]

FAILING = [
    (SESSION, lambda j: j.assert_put("IFC_set_to_tw_1", {"to": 100}, times=1,
                                     before="GET IFC_get_Tot_Twt_1"),
     """\
     expected PUT IFC_set_to_tw_1 with to:100 before any GET IFC_get_Tot_Twt_1; but
       #4 GET IFC_get_Tot_Twt_1 -> "to:90 tw:250 " (ok)
     came before
       #5 PUT IFC_set_to_tw_1 "to:100 tw:250" (ok)"""),
    (SESSION, lambda j: j.assert_put("IFC_set_to_tw_1", {"to": 110, "tw": 250}),
     """\
     expected PUT IFC_set_to_tw_1 with to:110 tw:250 at least once; none came.
     closest:
       #3 PUT IFC_set_to_tw_1 "to:90 tw:250" (ok): to is 90, not 110
       #5 PUT IFC_set_to_tw_1 "to:100 tw:250" (ok): to is 100, not 110
       #2 PUT IFC_set_to_tw_2 "to:100 tw:250" (ok): name IFC_set_to_tw_2, not IFC_set_to_tw_1; to is 100, not 110"""),
    (SESSION, lambda j: j.assert_put("IFC_set_to_tw_1", "to:100 tw:25"),
     """\
     expected PUT IFC_set_to_tw_1 with payload "to:100 tw:25" at least once; none came.
     closest:
       #3 PUT IFC_set_to_tw_1 "to:90 tw:250" (ok): payload "to:90 tw:250", not "to:100 tw:25"
       #5 PUT IFC_set_to_tw_1 "to:100 tw:250" (ok): payload "to:100 tw:250", not "to:100 tw:25"
       #2 PUT IFC_set_to_tw_2 "to:100 tw:250" (ok): name IFC_set_to_tw_2, not IFC_set_to_tw_1; payload "to:100 tw:250", not "to:100 tw:25\""""),
    (SESSION, lambda j: j.assert_put("IFC_set_to_tw_1", times=1),
     """\
     expected PUT IFC_set_to_tw_1 exactly once; it came 2 times:
       #3 PUT IFC_set_to_tw_1 "to:90 tw:250" (ok)
       #5 PUT IFC_set_to_tw_1 "to:100 tw:250" (ok)"""),
    (SESSION, lambda j: j.assert_get("IFC_get_stat", after="PUT IFC_set_to_tw_2"),
     """\
     expected GET IFC_get_stat after any PUT IFC_set_to_tw_2; but
       #2 PUT IFC_set_to_tw_2 "to:100 tw:250" (ok)
     came after
       #1 GET IFC_get_stat -> "color:1 mode:0 totw_sw:0 " (ok)"""),
    (SESSION, lambda j: j.assert_nothing_written(),
     """\
     expected nothing written; 4 PUTs came:
       #2 PUT IFC_set_to_tw_2 "to:100 tw:250" (ok)
       #3 PUT IFC_set_to_tw_1 "to:90 tw:250" (ok)
       #5 PUT IFC_set_to_tw_1 "to:100 tw:250" (ok)
       #7 PUT IFC_set_stat "color:2 mode:0 totw_sw:0" (not-forwarded)"""),
    (SESSION, lambda j: j.assert_no_failures(),
     """\
     expected no exchange to fail; 1 exchange failed:
       #6 GET IFC_get_histo_ave_1 -> "" (fault:close)"""),
    ("", lambda j: j.assert_get("IFC_get_stat"),
     "expected GET IFC_get_stat at least once; none came (the journal is empty)."),
]


def journal(tmp_path, text):
    (tmp_path / "journal.jsonl").write_text(text)
    return Journal(tmp_path / "journal.jsonl")


@pytest.mark.parametrize("text, check", HOLDING)
def test_assertion_holds(tmp_path, text, check):
    check(journal(tmp_path, text))


@pytest.mark.parametrize("text, check, message", FAILING)
def test_assertion_fails_saying_how(tmp_path, text, check, message):
    with pytest.raises(JournalMismatch) as raised:
        check(journal(tmp_path, text))
    assert isinstance(raised.value, AssertionError)
    assert str(raised.value) == textwrap.dedent(message)


def test_a_line_being_written_is_read_once_it_is_whole(tmp_path):
    path = tmp_path / "journal.jsonl"
    first, second = QUIET.splitlines(keepends=True)
    path.write_text(first + second[:40])
    reader = Journal(path)
    assert [e.verb for e in reader] == ["GET"]
    with open(path, "a") as file:
        file.write(second[40:])
    assert [e.verb for e in reader] == ["GET", "DISCONNECT"]
