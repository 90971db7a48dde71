"""`ifcctl capture`: a packet capture turned into the lab's recording.

Real captures (tcpdump on the loopback of a network namespace of the test's
own) of sessions with the lab: through a recording proxy, whose recording
the capture must equal line for line; with the lab's fault rules, whose
exchanges are left out with a warning; of a hall's two controllers. Then the
recording replayed by tcp9001-lab answers what the machine answered. Captures
written by hand for what the loopback never does: retransmissions, segments
out of order, lost ones, a capture begun within a connection, pcapng.

Usage: capture_test.py SOURCE_DIR TCP9001_LAB IFCCTL  (in a network namespace
of its own: CTest puts tests/own-network.sh before it).
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire_session  # noqa: E402
from wire_session import Connection, FIN, ACK, write_pcap, write_pcapng  # noqa: E402

SOURCE, LAB, IFCCTL = (sys.argv[1:4] if len(sys.argv) > 3 else (None, None, None))


def capture(path, *options):
    return subprocess.run([IFCCTL, "capture", path] + list(options), capture_output=True,
                          text=True, timeout=60)


def recording(path, *options):
    result = capture(path, *options)
    if result.returncode != 0:
        raise AssertionError("ifcctl capture failed: " + result.stderr)
    return [json.loads(line) for line in result.stdout.splitlines()], result.stderr.splitlines()


def without_controller(line):
    return {key: value for key, value in line.items() if key != "controller"}


def replayed_answers(folder, recording_path, names, extra=()):
    """What a lab replaying `recording_path` answers to a GET of each name."""
    server = wire_session.start_lab(LAB, folder, "replay", [
        "--listen", "127.0.0.1:9003", "--replay", recording_path,
        "--dir", os.path.join(folder, "replay")] + list(extra))
    try:
        answers = []
        for name in names:
            with socket.create_connection(("127.0.0.1", 9003), timeout=5) as s:
                answers.append(wire_session.get(s, name.encode()))
        return answers
    finally:
        wire_session.stop_lab(server)


@unittest.skipIf(wire_session.missing_tools(), "needs tcpdump")
class RealCaptures(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.dir = self.folder.name

    def session(self, **options):
        try:
            return wire_session.capture_session(LAB, self.dir, **options)
        except wire_session.CannotCapture as why:
            self.skipTest(str(why))

    def test_the_capture_is_the_recording_of_a_proxy_and_replays_the_same(self):
        """A session through a recording proxy, captured between the proxy
        and the machine: ifcctl capture gives the proxy's own recording,
        each line naming the machine; the exchanges the machine's fault
        rules broke are left out, each with its warning. (The header with
        no verb ends at the proxy.)"""
        proxy_recording = os.path.join(self.dir, "proxy.jsonl")
        pcap, _ = self.session(proxy_record=proxy_recording)
        lines, warnings = recording(pcap)
        with open(proxy_recording) as f:
            expected = [json.loads(line) for line in f]
        self.assertEqual([without_controller(line) for line in lines], expected)
        self.assertEqual({line["controller"] for line in lines}, {"127.0.0.1:9001"})
        self.assertEqual(len(lines), 7)
        reasons = [w.split(": ", 4)[-1] for w in warnings]
        self.assertEqual(reasons, [
            "GET IFC_get_To_Tw_1 left out: the machine closed the connection within its reply (6 of 13 bytes)",
            'GET IFC_get_To_Tw_2 left out: the machine answered "GARBLEDHEADER", no length header of 0 '
            "to 256000; the rest of this connection is left out",
            "GET IFC_get_Tot_Twt_3 left out: the machine closed the connection before its length header"])
        for warning in warnings:
            self.assertRegex(warning, r"^ifcctl: warning: .*session\.pcap: 127\.0\.0\.1:\d+ -> "
                                      r"127\.0\.0\.1:9001, packet \d+: ")

        path = os.path.join(self.dir, "captured.jsonl")
        with open(path, "w") as f:
            f.write(capture(pcap).stdout)
        names = ["IFC_get_stat", "IFC_get_Tot_Twt_1", "IFC_get_on_off_1", "IFC_get_nothing"]
        answers = replayed_answers(self.dir, path, names)
        by_name = {line["name"]: line for line in lines if line["command"] == "GET"}
        self.assertEqual(answers, [(by_name[n]["header"].encode(), by_name[n]["reply"].encode())
                                   for n in names])
        self.assertEqual(by_name["IFC_get_Tot_Twt_1"]["reply"], "to:100 tw:250 ")  # not the simulation's

    def test_two_controllers_of_a_hall(self):
        def sessions():
            for host, name in (("127.1.0.1", b"IFC_get_stat"), ("127.1.0.2", b"IFC_get_To_Tw_3"),
                               ("127.1.0.1", b"IFC_get_Tot_Twt_2")):
                with wire_session.connect(host) as s:
                    wire_session.get(s, name)
        pcap, _ = self.session(sessions=sessions, listen="127.1.0.1:9001",
                               extra_lab_args=["--controllers", "2"])
        lines, warnings = recording(pcap)
        self.assertEqual(warnings, [])
        self.assertEqual([(line["controller"], line["name"]) for line in lines],
                         [("127.1.0.1:9001", "IFC_get_stat"), ("127.1.0.2:9001", "IFC_get_To_Tw_3"),
                          ("127.1.0.1:9001", "IFC_get_Tot_Twt_2")])
        first, _ = recording(pcap, "--controller", "127.1.0.1:9001")
        self.assertEqual(first, [lines[0], lines[2]])

        both = os.path.join(self.dir, "both.jsonl")
        with open(both, "w") as f:
            f.write(capture(pcap).stdout)
        refused = subprocess.run([LAB, "--listen", "127.0.0.1:0", "--replay", both],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr, "tcp9001-lab: %s:2: the controller 127.1.0.2:9001, where "
                         "line 1 named 127.1.0.1:9001: a lab replays one controller (ifcctl capture "
                         "--controller picks one)\n" % both)


def get_frames(conn, name, reply):
    """A whole GET exchange over `conn`, one segment for each piece."""
    frames = [conn.segment("c", b"GET" + name.ljust(20, b" ")),
              conn.segment("s", b"LEN%010d" % len(reply))]
    for at in range(0, len(reply), 1024):
        frames += [conn.segment("c", b"NEXT"), conn.segment("s", reply[at:at + 1024])]
    return frames


def put_frames(conn, body):
    frames = [conn.segment("c", (b"PUT%d" % len(body)).ljust(23, b"\0"))]
    for at in range(0, len(body), 1024):
        frames += [conn.segment("s", b"NEXT"), conn.segment("c", body[at:at + 1024])]
    return frames + [conn.segment("s", b"FIN")]


def line(name, reply, controller="10.0.0.1:9001"):
    return {"controller": controller, "command": "GET", "name": name, "payload": None,
            "header": "LEN%010d" % len(reply), "reply": reply}


class HandMadeCaptures(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def test_segments_retransmitted_reordered_and_split(self):
        """Every frame of the exchanges, then the same capture with a
        retransmission, two segments swapped, a reply over two chunks and
        three segments: the same recording, no warning."""
        conn = Connection(("10.0.0.2", 40000), ("10.0.0.1", 9001))
        long_reply = b"".join(b"k%d:%d " % (i, i) for i in range(300))
        frames = conn.handshake()
        frames += get_frames(conn, b"IFC_get_stat", b"color:1 mode:0 totw_sw:0 ")
        frames += put_frames(conn, b"IFC_set_to_tw_1\0to:100 tw:250")
        big = len(frames)
        frames += get_frames(conn, b"IFC_get_big", long_reply)
        frames += [conn.segment("c", b"DISCONNECT".ljust(23, b"\0")), conn.segment("s", b"", FIN | ACK)]
        expected = [line("IFC_get_stat", "color:1 mode:0 totw_sw:0 "),
                    {"controller": "10.0.0.1:9001", "command": "PUT", "name": "IFC_set_to_tw_1",
                     "payload": "to:100 tw:250", "header": None, "reply": "FIN"},
                    line("IFC_get_big", long_reply.decode())]
        write_pcap(self.path("plain.pcap"), frames)
        self.assertEqual(recording(self.path("plain.pcap")), (expected, []))

        # The first chunk of the long reply as two segments, the second one
        # first; the GET's header sent twice.
        chunk_frame = frames[big + 3]
        header_len = 14 + 20 + 20
        chunk = chunk_frame[header_len:]
        seq = int.from_bytes(chunk_frame[14 + 20 + 4:14 + 20 + 8], "big")
        first = conn.segment("s", chunk[:600], seq=seq)
        second = conn.segment("s", chunk[600:], seq=seq + 600)
        messy = (frames[:big + 1] + [frames[big]] + frames[big + 1:big + 3] + [second, first] +
                 frames[big + 4:])
        write_pcap(self.path("messy.pcap"), messy)
        self.assertEqual(recording(self.path("messy.pcap")), (expected, []))
        write_pcapng(self.path("messy.pcapng"), messy)
        self.assertEqual(recording(self.path("messy.pcapng")), (expected, []))

    def test_a_lost_segment_leaves_its_exchange_out_and_no_other(self):
        conn = Connection(("10.0.0.2", 40001), ("10.0.0.1", 9001))
        frames = conn.handshake()
        frames += get_frames(conn, b"IFC_get_stat", b"color:1 mode:0 totw_sw:0 ")
        lost_reply = len(frames) + 3
        frames += get_frames(conn, b"IFC_get_To_Tw_1", b"to:92 tw:242 ")
        lost_length = len(frames) + 1
        frames += get_frames(conn, b"IFC_get_To_Tw_2", b"to:92 tw:252 ")
        frames += get_frames(conn, b"IFC_get_Tot_Twt_1", b"to:90 tw:240 ")
        kept = [f for i, f in enumerate(frames) if i not in (lost_reply, lost_length)]
        write_pcap(self.path("lost.pcap"), kept)
        lines, warnings = recording(self.path("lost.pcap"))
        self.assertEqual(lines, [line("IFC_get_stat", "color:1 mode:0 totw_sw:0 "),
                                 line("IFC_get_Tot_Twt_1", "to:90 tw:240 ")])
        prefix = "ifcctl: warning: %s: 10.0.0.2:40001 -> 10.0.0.1:9001, packet " % self.path("lost.pcap")
        self.assertEqual(warnings, [
            prefix + "7: GET IFC_get_To_Tw_1 left out: bytes of its reply are missing from the capture",
            prefix + "10: GET IFC_get_To_Tw_2 left out: bytes of its length header are missing from "
                     "the capture; read again from the client's next header"])

    def test_a_capture_begun_within_a_connection(self):
        conn = Connection(("10.0.0.2", 40002), ("10.0.0.1", 9001))
        conn.handshake()
        early = get_frames(conn, b"IFC_get_stat", b"color:1 mode:0 totw_sw:0 ")
        body = put_frames(conn, b"IFC_set_stat\0color:2 mode:0 totw_sw:0")
        later = get_frames(conn, b"IFC_get_stat", b"color:2 mode:0 totw_sw:0 ")
        write_pcap(self.path("mid.pcap"), early[2:] + body + later)
        lines, warnings = recording(self.path("mid.pcap"))
        self.assertEqual([(l["command"], l["name"]) for l in lines],
                         [("PUT", "IFC_set_stat"), ("GET", "IFC_get_stat")])
        self.assertEqual(lines[1]["reply"], "color:2 mode:0 totw_sw:0 ")
        self.assertEqual(len(warnings), 1)
        self.assertTrue(warnings[0].endswith(": the capture begins within this connection: read "
                                             "from the client's first header on"), warnings)

    def test_bad_input_gets_one_line_and_status_7(self):
        conn = Connection(("10.0.0.2", 40003), ("10.0.0.1", 9001))
        frames = conn.handshake() + get_frames(conn, b"IFC_get_stat", b"color:1 ")
        write_pcap(self.path("good.pcap"), frames)
        with open(self.path("good.pcap"), "rb") as f:
            whole = f.read()
        with open(self.path("cut.pcap"), "wb") as f:
            f.write(whole[:-5])
        with open(self.path("text.pcap"), "w") as f:
            f.write("not a capture\n")
        other = Connection(("10.0.0.2", 40004), ("10.0.0.1", 80))
        write_pcap(self.path("web.pcap"), other.handshake() + [other.segment("c", b"GET / HTTP/1.0\r\n\r\n")])
        cases = [
            ("text.pcap", "not a capture libpcap can read (pcap or pcapng): unknown file format"),
            ("cut.pcap", "the capture is damaged or cut short after packet 5: truncated dump file; "
                         "tried to read 62 captured bytes, only got 57"),
            ("web.pcap", "no exchange of the protocol on TCP port 9001 (3 packets, 0 connections to the port)"),
            ("missing.pcap", None),
        ]
        for name, why in cases:
            with self.subTest(name):
                result = capture(self.path(name))
                self.assertEqual((result.returncode, result.stdout), (7, ""))
                if why is None:
                    why = "cannot read %s: No such file or directory" % self.path(name)
                    self.assertEqual(result.stderr, "ifcctl: %s\n" % why)
                else:
                    self.assertEqual(result.stderr, "ifcctl: %s: %s\n" % (self.path(name), why))
        # The same capture read on another port: the web connection is the exchange's.
        self.assertEqual(capture(self.path("good.pcap"), "--port", "9002").returncode, 7)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
