"""The client against the real tcp9001-lab: each kind of reply, each way an
exchange can fail, and the connection kept, ended and made again."""

import json
import os
import subprocess
import time

import pytest

from tcp9001 import (Closed, ConnectFailed, Controller, ControllerError, Lab, MalformedReply,
                     RefusedLength, TimedOut, UnknownName, parse_reply)

# Replies as a fresh controller sends them, and as `ifcctl get --json` shows them.
REPLIES = [
    ("IFC_get_stat", b"color:1 mode:0 totw_sw:0 ", {"color": 1, "mode": 0, "totw_sw": 0}),
    ("IFC_get_Tot_Twt_1", b"to:90 tw:240 ", {"to": 90, "tw": 240}),
    ("IFC_get_hst_select", b"1 tw 2 tw", [1, "tw", 2, "tw"]),
]


@pytest.mark.parametrize("name, raw, parsed", REPLIES, ids=[r[0] for r in REPLIES])
def test_get_parses_each_kind_of_reply(lab, name, raw, parsed):
    with lab.client() as client:
        assert client.get(name, raw=True) == raw
        assert client.get(name) == parsed


def test_get_of_a_histogram_keeps_its_fraction_a_number(lab):
    with lab.client() as client:
        histogram = client.get("IFC_get_hist_cntdatL")
    assert histogram[:5] == [234, 500, 4.65, 190, 500]
    assert len(histogram) == 5 + 46


# Replies no fresh controller sends, replayed from a recording: split and
# typed as ifcctl's --json does (checked against ifcctl itself when built).
ODD_REPLIES = [
    ("a:007 b:-3 c:1.50 ", {"a": 7, "b": -3, "c": 1.5}),
    ("k:v a:1", {"k": "v", "a": 1}),
    ("a:1 loose 2", ["a:1", "loose", 2]),
    ("x:  :5 ", ["x:", ":5"]),
    ("dup:1 dup:2 ", {"dup": 2}),
    ("t:\\u00e9\\u0001 ", {"t": "\u00e9\u0001"}),
    ("n:1." + " " * 1200 + "m:" + "x" * 1500, {"n": "1.", "m": "x" * 1500}),
]


def test_odd_replies_parse_as_ifcctl_shows_them(tmp_path):
    lines = []
    for n, (reply, _) in enumerate(ODD_REPLIES):
        length = len(json.loads(f'"{reply}"'))
        lines.append(f'{{"command":"GET","name":"ODD_{n}","payload":null,'
                     f'"header":"LEN{length:010d}","reply":"{reply}"}}')
    (tmp_path / "odd.jsonl").write_text("\n".join(lines) + "\n")
    ifcctl = os.environ.get("TCP9001_IFCCTL")
    with Lab(replay=tmp_path / "odd.jsonl", http=False) as lab:
        for n, (reply, parsed) in enumerate(ODD_REPLIES):
            with lab.client() as client:  # the controller serves one connection at a time
                raw = client.get(f"ODD_{n}", raw=True)
            assert raw == json.loads(f'"{reply}"').encode("latin-1")
            assert parse_reply(raw) == parsed
            if ifcctl and len(raw) < 1000:
                shown = subprocess.run([ifcctl, "--port", str(lab.port), "get", f"ODD_{n}",
                                        "--json"], capture_output=True, check=True).stdout
                assert json.loads(shown) == parsed, raw


def test_put_sends_a_dict_or_text_and_long_bodies_in_chunks(lab):
    with lab.client() as client:
        client.put("IFC_set_to_tw_1", {"to": 100, "tw": 250})
        client.put("IFC_set_on_off_2", "main_on:120 main_off:200")
        client.put("MLETOFF_set_btnstat", "x" * 3000)
        assert client.get("IFC_get_Tot_Twt_1") == {"to": 100, "tw": 250}
        timings = client.get("IFC_get_on_off_2")
    assert (timings["main_on"], timings["main_off"]) == (120, 200)
    puts = [(e.name, e.payload) for e in lab.journal if e.verb == "PUT"]
    assert puts == [("IFC_set_to_tw_1", "to:100 tw:250"),
                    ("IFC_set_on_off_2", "main_on:120 main_off:200"),
                    ("MLETOFF_set_btnstat", "x" * 3000)]


def test_one_connection_is_kept_for_ping_and_ended_by_close(lab):
    with lab.client() as client:
        client.get("IFC_get_stat")
        client.ping()
        client.get("IFC_get_stat")
    seen = [(e.connection, e.verb) for e in lab.journal]
    assert seen == [(1, "GET"), (1, "PING"), (1, "GET"), (1, "DISCONNECT")]


def test_a_connection_the_controller_closed_when_idle_is_made_again(lab):
    with lab.client() as client:
        client.get("IFC_get_stat")
        time.sleep(5.5)  # the controller closes a connection idle for 5 seconds
        assert client.get("IFC_get_stat")["color"] == 1
    assert [e.connection for e in lab.journal if e.verb == "GET"] == [1, 2]


# (fault rule, exchange, exception, words of its message)
FAILURES = [
    (None, ("get", "IFC_get_nothing"), UnknownName,
     "GET IFC_get_nothing: the controller has no such name (it answered LEN-000000001"),
    (None, ("put", "MLETOFF_set_btnstat", "x" * 256000), RefusedLength,
     "refused a body of 256020 bytes with ERR! (at most 256000)"),
    ("IFC_get_stat:close", ("get", "IFC_get_stat"), Closed,
     "GET IFC_get_stat: the controller closed the connection while waiting for the length header"),
    ("IFC_get_stat:cut", ("get", "IFC_get_stat"), Closed,
     "while waiting for the reply (0 of its 25 bytes came) after b'color:1 mode"),
    ("IFC_set_to_tw_1:close", ("put", "IFC_set_to_tw_1", "to:1 tw:2"), Closed,
     "PUT IFC_set_to_tw_1: the controller closed the connection while waiting for FIN"),
    ("IFC_get_stat:garble", ("get", "IFC_get_stat"), MalformedReply,
     "GET IFC_get_stat: expected a length header LEN%010d, got b'"),
    ("IFC_get_stat:delay=1000", ("get", "IFC_get_stat"), TimedOut,
     "GET IFC_get_stat: no answer within 0.5 s while waiting for the length header"),
]


@pytest.mark.parametrize("rule, call, error, message", FAILURES,
                         ids=[f[2].__name__ + ("-" + f[0] if f[0] else "") for f in FAILURES])
def test_each_failure_is_its_own_error_and_the_next_exchange_works(lab, rule, call, error,
                                                                   message):
    if rule:
        lab.faults.add(rule + ":once")
    client = lab.client(timeout=0.5)
    with pytest.raises(error) as raised:
        getattr(client, call[0])(*call[1:])
    assert isinstance(raised.value, ControllerError)
    assert message in str(raised.value)
    client.timeout = 5  # a delayed reply still holds the controller a moment
    assert client.get("IFC_get_stat")["color"] == 1
    client.close()


def test_no_controller_is_a_connect_failure(free_port):
    with pytest.raises(ConnectFailed, match=f"cannot connect to 127.0.0.1:{free_port}: "
                                            "Connection refused"):
        Controller("127.0.0.1", free_port).get("IFC_get_stat")


@pytest.mark.parametrize("call", [("get", "IFC_get_name_too_long_"), ("get", ""),
                                  ("put", "IFC\0set", "")])
def test_names_the_protocol_cannot_carry_are_refused_before_sending(call):
    with pytest.raises(ValueError):
        getattr(Controller("127.0.0.1", 9), call[0])(*call[1:])
