"""The Wireshark dissector (tools/wireshark/tcp9001.lua) under tshark.

A real session with the lab (fault rules cut, garble and close included) is
captured by tcpdump and decoded by `tshark -X lua_script:...`; every
exchange the lab journaled must be decoded as the lab saw it. Captures
written by hand cover what the loopback never does (chunks split over
segments, retransmissions, segments out of order or lost, a capture begun
within a connection, oversized chunks and lengths).

Usage: wireshark_test.py SOURCE_DIR TCP9001_LAB  (in a network namespace of
its own: CTest puts tests/own-network.sh before it). Exit 77 (skipped)
without tshark or tcpdump.
"""

import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire_session  # noqa: E402
from wire_session import ACK, FIN, Connection, write_pcap  # noqa: E402

SOURCE, LAB = (sys.argv[1], sys.argv[2]) if len(sys.argv) > 2 else (None, None)
DISSECTOR = os.path.join(SOURCE or ".", "tools", "wireshark", "tcp9001.lua")
EXPERTS = ("tcp9001.chunk_over_1024", "tcp9001.length_over_256000", "tcp9001.body_without_nul",
           "tcp9001.reply_short", "tcp9001.no_verb", "tcp9001.bad_token", "tcp9001.unknown_name",
           "tcp9001.err", "tcp9001.lost", "tcp9001.mid_connection")


# An empty home: no copy of the dissector in a personal plugin folder is
# loaded beside the one under test.
EMPTY_HOME = tempfile.mkdtemp(prefix="tcp9001-tshark-home-")


def tshark(pcap, *options):
    result = subprocess.run(["tshark", "-n", "-X", "lua_script:" + DISSECTOR, "-r", pcap] +
                            list(options), capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, HOME=EMPTY_HOME))
    if result.returncode != 0:
        raise AssertionError("tshark failed: " + result.stderr)
    if "Lua" in result.stderr or "lua" in result.stderr:
        raise AssertionError("the dissector complained: " + result.stderr)
    return result.stdout


def frames_matching(pcap, display_filter):
    return [int(n) for n in tshark(pcap, "-Y", display_filter, "-T", "fields",
                                   "-e", "frame.number").split()]


def exchanges(pcap, extra=()):
    """The decoded exchanges per TCP stream, in order: each a dict of what the
    dissector showed for it (verb, name, payload, body, length, reply, token,
    experts, notes, frames)."""
    root = ElementTree.fromstring(tshark(pcap, "-T", "pdml", *extra))
    streams = {}
    for packet in root.iter("packet"):
        number = int(packet.find("proto[@name='frame']/field[@name='frame.number']").get("show"))
        stream = int(packet.find(".//field[@name='tcp.stream']").get("show"))
        records = streams.setdefault(stream, [])
        for proto in packet.findall("proto[@name='tcp9001']"):
            for field in proto.iter("field"):
                name, show = field.get("name"), field.get("show")
                if name in ("tcp9001.verb", "tcp9001.no_verb"):
                    records.append({"verb": show if name == "tcp9001.verb" else None,
                                    "frames": [number], "experts": [], "notes": []})
                    if name == "tcp9001.no_verb":
                        records[-1]["experts"].append(name)
                    continue
                if not records:
                    if name in EXPERTS:
                        records.append({"verb": None, "frames": [number], "experts": [name],
                                        "notes": []})
                    continue
                record = records[-1]
                if number not in record["frames"]:
                    record["frames"].append(number)
                if name == "tcp9001.name" and "name" not in record:
                    record["name"] = show
                elif name == "tcp9001.payload":
                    record["payload"] = show
                elif name == "tcp9001.body":
                    record["body"] = bytes.fromhex(field.get("value"))
                elif name == "tcp9001.len":
                    record["length"] = int(show)
                elif name == "tcp9001.reply":
                    record["reply"] = bytes.fromhex(field.get("value")).decode("latin-1")
                elif name == "tcp9001.token":
                    record.setdefault("tokens", []).append(show)
                elif name == "tcp9001.time":
                    record["time"] = float(show)
                elif name == "tcp9001.note":
                    record["notes"].append(show)
                elif name in EXPERTS:
                    record["experts"].append(name)
    return [streams[key] for key in sorted(streams)]


def expected_from_journal(line):
    """What the dissector must show for one journaled exchange."""
    outcome, verb = line["outcome"], line["verb"]
    if outcome == "bad-header":
        return {"verb": None, "experts": ["tcp9001.no_verb"]}
    want = {"verb": verb}
    if verb == "GET":
        want["name"] = line["name"]
        if outcome == "ok":
            want.update(reply=line["reply"], length=len(line["reply"]))
        elif outcome == "unknown":
            want.update(length=-1, experts=["tcp9001.unknown_name"])
        elif outcome == "fault:cut":
            want.update(length=len(line["reply"]), experts=["tcp9001.reply_short"])
        elif outcome == "fault:garble":
            want.update(experts=["tcp9001.bad_token"])
        elif outcome == "fault:close":
            want.update(notes=["closed before the length header"])
    elif verb == "PUT":
        if outcome == "ok":
            want.update(name=line["name"], payload=line["payload"], tokens_end="FIN")
        elif outcome == "unknown" and line["name"] is None:
            want.update(body=line["payload"].encode("latin-1"),
                        experts=["tcp9001.body_without_nul"], tokens_end="FIN")
        elif outcome == "err":
            want.update(tokens=["ERR!"], experts=["tcp9001.length_over_256000", "tcp9001.err"])
    return want


def shown(record, want):
    got = {key: record.get(key) for key in want if key != "tokens_end"}
    if "tokens_end" in want:
        got["tokens_end"] = (record.get("tokens") or [None])[-1]
    return got


@unittest.skipIf(wire_session.missing_tools(), "needs tcpdump and tshark")
class CapturedSession(unittest.TestCase):
    """A session with the lab, captured on the loopback by tcpdump."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        try:
            cls.pcap, cls.journal = wire_session.capture_session(LAB, cls.folder.name)
        except wire_session.CannotCapture as why:
            cls.folder.cleanup()
            raise unittest.SkipTest(str(why))
        cls.decoded = exchanges(cls.pcap)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_every_journaled_exchange_is_decoded_as_the_lab_saw_it(self):
        by_connection = {}
        for line in self.journal:
            by_connection.setdefault(line["connection"], []).append(line)
        self.assertEqual(len(self.decoded), len(by_connection))
        self.assertEqual(len(by_connection), 6)
        for records, connection in zip(self.decoded, sorted(by_connection)):
            lines = by_connection[connection]
            self.assertEqual(len(records), len(lines), (connection, records))
            for record, line in zip(records, lines):
                want = expected_from_journal(line)
                with self.subTest(connection=connection, verb=line["verb"], name=line["name"],
                                  outcome=line["outcome"]):
                    self.assertEqual(shown(record, want), {k: v for k, v in want.items()})

    def test_a_long_put_body_is_put_together_from_its_chunks(self):
        record = self.decoded[1][0]
        self.assertEqual(record["tokens"], ["NEXT", "NEXT", "NEXT", "FIN"])
        self.assertEqual(record["payload"], wire_session.LONG_PAYLOAD.decode())
        self.assertEqual(len(record["frames"]), 8)  # the header, 3 NEXT, 3 chunks, FIN

    def test_names_and_item_keys_can_be_filtered_on(self):
        first = self.decoded[0]
        self.assertEqual(frames_matching(self.pcap, 'tcp9001.name == "IFC_get_stat"'),
                         [first[0]["frames"][0]])
        # "to" items: the PUT's payload, the targets read back, the cut reply
        # never (it was not whole).
        put_body_frame = first[1]["frames"][-2]
        targets_reply_frame = first[2]["frames"][-1]
        self.assertEqual(frames_matching(self.pcap, 'tcp9001.item.key == "to"'),
                         [put_body_frame, targets_reply_frame])
        self.assertEqual(frames_matching(self.pcap, 'tcp9001.item.value == "554"'), [])
        self.assertEqual(len(frames_matching(self.pcap, 'tcp9001.item.key == "main_on"')), 1)

    def test_each_answer_gives_the_time_since_its_header(self):
        answered = [r for stream in self.decoded for r in stream
                    if r.get("reply") is not None or "FIN" in (r.get("tokens") or [])]
        self.assertGreater(len(answered), 4)
        for record in answered:
            self.assertIn("time", record, record)
            self.assertTrue(0 <= record["time"] < 5, record)


def get_exchange(conn, name, reply, reply_segments=None, first_chunk=None):
    """Frames of a GET of `name` answered by `reply` over `conn`, the reply's
    chunks split into the sizes of `reply_segments`."""
    frames = [conn.segment("c", b"GET" + name.ljust(20, b" ")),
              conn.segment("s", b"LEN%010d" % len(reply))]
    sent = 0
    chunk_size = first_chunk or 1024
    while sent < len(reply):
        frames.append(conn.segment("c", b"NEXT"))
        chunk = reply[sent:sent + chunk_size]
        sizes = reply_segments or [len(chunk)]
        at = 0
        for size in sizes:
            if at < len(chunk):
                frames.append(conn.segment("s", chunk[at:at + size]))
                at += size
        if at < len(chunk):
            frames.append(conn.segment("s", chunk[at:]))
        sent += len(chunk)
        chunk_size = 1024
    return frames


@unittest.skipIf(wire_session.missing_tools(), "needs tshark")
class HandMadeCaptures(unittest.TestCase):
    """Captures written byte by byte: what the loopback never does."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def pcap(self, frames, name="hand.pcap"):
        path = os.path.join(self.folder.name, name)
        write_pcap(path, frames)
        return path

    def test_a_reply_over_two_chunks_and_several_segments_is_put_together(self):
        conn = Connection(("10.0.0.2", 40000), ("10.0.0.1", 9001))
        reply = b"".join(b"k%d:%d " % (i, i) for i in range(300))  # 2290 bytes
        frames = conn.handshake() + get_exchange(conn, b"IFC_get_big", reply, [500, 500])
        decoded = exchanges(self.pcap(frames))
        self.assertEqual(len(decoded[0]), 1)
        self.assertEqual(decoded[0][0]["reply"], reply.decode())
        self.assertEqual(decoded[0][0]["experts"], [])
        self.assertEqual(frames_matching(self.pcap(frames), 'tcp9001.item.key == "k299"'),
                         [len(frames)])

    def test_retransmitted_and_reordered_segments(self):
        """A retransmission is decoded once; a segment before its
        predecessor makes a gap: that exchange is named lost, not guessed,
        and decoding starts again at the next header."""
        conn = Connection(("10.0.0.2", 40001), ("10.0.0.1", 9001))
        handshake = conn.handshake()
        first = get_exchange(conn, b"IFC_get_stat", b"color:1 mode:0 totw_sw:0 ")
        second = get_exchange(conn, b"IFC_get_Tot_Twt_1", b"to:90 tw:240 ", [5])
        third = get_exchange(conn, b"IFC_get_To_Tw_1", b"to:92 tw:242 ")
        # first: the reply's segment twice; second: its two reply segments swapped.
        frames = (handshake + first + [first[-1]] +
                  second[:-2] + [second[-1], second[-2]] + third)
        decoded = exchanges(self.pcap(frames))[0]
        self.assertEqual([r.get("name") for r in decoded],
                         ["IFC_get_stat", "IFC_get_Tot_Twt_1", "IFC_get_To_Tw_1"])
        self.assertEqual(decoded[0]["reply"], "color:1 mode:0 totw_sw:0 ")
        self.assertNotIn("reply", decoded[1])
        self.assertIn("tcp9001.lost", decoded[1]["experts"])
        self.assertEqual(decoded[2]["reply"], "to:92 tw:242 ")
        retransmission = len(handshake) + len(first) + 1
        path = self.pcap(frames)
        self.assertEqual(frames_matching(path, "tcp.analysis.retransmission"), [retransmission])
        self.assertEqual(frames_matching(path, "tcp9001.reply"),
                         [retransmission - 1, len(frames)])

    def test_a_capture_begun_within_a_connection_waits_for_a_header(self):
        conn = Connection(("10.0.0.2", 40002), ("10.0.0.1", 9001))
        conn.handshake()
        early = get_exchange(conn, b"IFC_get_stat", b"color:1 mode:0 totw_sw:0 ")
        later = get_exchange(conn, b"IFC_get_Tot_Twt_2", b"to:90 tw:240 ")
        frames = early[3:] + later  # from the reply's chunk on
        decoded = exchanges(self.pcap(frames))[0]
        self.assertEqual(decoded[0]["experts"], ["tcp9001.mid_connection"])
        self.assertEqual([r.get("name") for r in decoded[1:]], ["IFC_get_Tot_Twt_2"])
        self.assertEqual(decoded[1]["reply"], "to:90 tw:240 ")

    def test_what_breaks_the_protocol_is_named(self):
        conn = Connection(("10.0.0.2", 40003), ("10.0.0.1", 9001))
        reply = b"x" * 1500
        frames = conn.handshake() + get_exchange(conn, b"IFC_get_big", reply, first_chunk=1100)
        frames += [conn.segment("c", b"PUT300000".ljust(23, b"\0")), conn.segment("s", b"ERR!"),
                   conn.segment("c", b"GET" + b"IFC_get_huge".ljust(20, b" ")),
                   conn.segment("s", b"LEN0000300000"), conn.segment("c", b"NEXT"),
                   conn.segment("s", b"short"), conn.segment("s", b"", FIN | ACK)]
        other = Connection(("10.0.0.2", 40004), ("10.0.0.1", 9001))
        frames += other.handshake() + [other.segment("c", b"get" + b"IFC_get_stat".ljust(20))]
        decoded = exchanges(self.pcap(frames))
        big, refused, huge = decoded[0]
        self.assertEqual(big["reply"], reply.decode())
        self.assertEqual(big["experts"], ["tcp9001.chunk_over_1024"])
        self.assertEqual((refused["verb"], refused["tokens"]), ("PUT", ["ERR!"]))
        self.assertIn("tcp9001.length_over_256000", refused["experts"])
        self.assertEqual(huge["experts"], ["tcp9001.length_over_256000", "tcp9001.reply_short"])
        self.assertEqual(decoded[1][0]["experts"], ["tcp9001.no_verb"])

    def test_another_port_by_decode_as(self):
        conn = Connection(("10.0.0.2", 40005), ("10.0.0.1", 9100))
        frames = conn.handshake() + get_exchange(conn, b"IFC_get_stat", b"color:1 mode:0 ")
        path = self.pcap(frames)
        self.assertEqual(frames_matching(path, "tcp9001"), [])
        decoded = exchanges(path, ["-d", "tcp.port==9100,tcp9001"])
        self.assertEqual(decoded[0][0]["reply"], "color:1 mode:0 ")


if __name__ == "__main__":
    if wire_session.missing_tools():
        print("SKIP: needs " + " and ".join(wire_session.missing_tools()))
        sys.exit(77)
    try:
        unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
    finally:
        os.rmdir(EMPTY_HOME)
