"""A capture of real exchanges with the lab, and captures written by hand.

`capture_session` starts tcpdump on the loopback device and a lab on
127.0.0.1:9001 with a journal and fault rules (cut, garble, close), runs a
fixed set of client sessions over raw sockets, and returns the capture and
the journal. It must run in a network namespace of its own (CTest puts
tests/own-network.sh before these tests), where port 9001 and the loopback's
traffic are the test's alone.

`write_pcap` writes a classic pcap file of hand-made TCP segments, for what
the loopback never does: retransmissions, segments out of order, lost ones.
"""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import time

PORT = 9001
FAULTS = ["IFC_get_To_Tw_1:cut", "IFC_get_To_Tw_2:garble", "IFC_get_Tot_Twt_3:close"]
LONG_PAYLOAD = bytes((b"0123456789abcdefghijklmnopqrstuvwxyz" * 80)[:2500])


class CannotCapture(Exception):
    """tcpdump cannot capture here (it needs root, or CAP_NET_RAW)."""


def missing_tools():
    """The programs a capture needs that are not installed, by name."""
    return [name for name in ("tcpdump", "tshark") if shutil.which(name) is None]


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            return data
        data += part
    return data


def header(text):
    return text.ljust(23, b"\0")


def get(s, name):
    s.sendall(b"GET" + name.ljust(20, b" "))
    length_header = recv_exact(s, 13)
    if not length_header.startswith(b"LEN") or not length_header[3:].lstrip(b"-").isdigit():
        return length_header, None
    length = int(length_header[3:])
    reply = b""
    while 0 <= len(reply) < length:
        s.sendall(b"NEXT")
        part = recv_exact(s, min(1024, length - len(reply)))
        reply += part
        if not part or len(part) < min(1024, length - len(reply) + len(part)):
            break
    return length_header, reply


def put(s, body):
    s.sendall(header(b"PUT" + str(len(body)).encode()))
    sent = 0
    while sent < len(body):
        token = recv_exact(s, 4)
        if token != b"NEXT":
            return token
        s.sendall(body[sent:sent + 1024])
        sent += 1024
    return recv_exact(s, 3 if body else 3)


CLIENT_PORT = [PORT]  # where the sessions connect: the lab, or a proxy in front of it


def connect(host="127.0.0.1"):
    return socket.create_connection((host, CLIENT_PORT[0]), timeout=5)


def run_sessions():
    """The client's side of the capture: every kind of exchange once."""
    with connect() as s:
        get(s, b"IFC_get_stat")
        put(s, b"IFC_set_to_tw_1\0to:100 tw:250")
        get(s, b"IFC_get_Tot_Twt_1")
        get(s, b"IFC_get_on_off_1")
        s.sendall(header(b"PING"))
        s.sendall(header(b"DISCONNECT"))
        recv_exact(s, 1)
    with connect() as s:
        put(s, b"MLETOFF_set_btnstat\0" + LONG_PAYLOAD)
        put(s, b"nonul")
        s.sendall(header(b"PUT300000"))
        recv_exact(s, 4)
        get(s, b"IFC_get_nothing")
        recv_exact(s, 1)
    with connect() as s:
        get(s, b"IFC_get_To_Tw_1")   # cut: half the reply, then the close
        recv_exact(s, 1)
    with connect() as s:
        get(s, b"IFC_get_To_Tw_2")   # garble: no length header
    with connect() as s:
        get(s, b"IFC_get_Tot_Twt_3")  # close right after the header
        recv_exact(s, 1)
    with connect() as s:
        s.sendall(header(b"HELLO"))  # no verb: the server closes
        recv_exact(s, 1)


def wait_for(predicate, what, seconds=10):
    end = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > end:
            raise RuntimeError("gave up waiting for " + what)
        time.sleep(0.05)


def start_lab(lab, folder, name, options):
    """A lab with `options`, in `folder`/`name`, once it listens."""
    ready = os.path.join(folder, name + ".ready")
    server = subprocess.Popen([lab] + options + ["--quiet", "--ready-file", ready],
                              stdout=subprocess.DEVNULL)
    wait_for(lambda: os.path.exists(ready) and os.path.getsize(ready) > 0
             or server.poll() is not None, name)
    if server.poll() is not None:
        raise RuntimeError(name + " did not start")
    return server


def stop_lab(server):
    server.send_signal(signal.SIGTERM)
    server.wait(10)


def file_is_still(path, seconds=0.5):
    """True when the file's size stays the same for `seconds`."""
    before = os.path.getsize(path) if os.path.exists(path) else -1
    time.sleep(seconds)
    return before >= 0 and os.path.getsize(path) == before


def capture_session(lab, folder, sessions=run_sessions, extra_lab_args=(), listen=None,
                    proxy_record=None):
    """Captures `sessions` against a lab; returns (pcap path, journal lines).
    With `proxy_record`, the sessions go through a second lab on port 9002,
    a proxy that records into that file what the first answered."""
    pcap = os.path.join(folder, "session.pcap")
    journal = os.path.join(folder, "journal.jsonl")
    dump_log = open(os.path.join(folder, "tcpdump.err"), "w+")
    dump = subprocess.Popen(["tcpdump", "-i", "lo", "-w", pcap, "-U", "--immediate-mode", "tcp port %d" % PORT],
                            stdout=subprocess.DEVNULL, stderr=dump_log)
    try:
        def said():
            with open(dump_log.name) as f:
                return f.read()
        wait_for(lambda: "listening on" in said() or dump.poll() is not None, "tcpdump")
        if dump.poll() is not None:
            raise CannotCapture("tcpdump cannot capture here: " + said().strip())
        options = ["--listen", listen or "127.0.0.1:%d" % PORT, "--dir", os.path.join(folder, "lab"),
                   "--seed", "5", "--journal", journal]
        for rule in FAULTS:
            options += ["--fault", rule]
        options += list(extra_lab_args)
        server = start_lab(lab, folder, "lab", options)
        proxy = None
        try:
            if proxy_record:
                proxy = start_lab(lab, folder, "proxy", [
                    "--listen", "127.0.0.1:9002", "--proxy", "127.0.0.1:%d" % PORT,
                    "--proxy-writes", "--record", proxy_record, "--dir", os.path.join(folder, "proxy")])
                CLIENT_PORT[0] = 9002
            sessions()
            time.sleep(0.3)  # the lab journals an exchange as it ends
        finally:
            CLIENT_PORT[0] = PORT
            if proxy:
                stop_lab(proxy)
            stop_lab(server)
        # tcpdump may lag behind on a busy machine, and what it has not read
        # yet is lost at its SIGINT: wait until the file stops growing.
        wait_for(lambda: file_is_still(pcap), "the capture to settle")
    finally:
        dump.send_signal(signal.SIGINT)
        dump.wait(10)
        dump_log.close()
    with open(journal) as f:
        lines = [json.loads(line) for line in f]
    return pcap, lines


# ---- Captures by hand -----------------------------------------------------------


def tcp_packet(src, dst, sport, dport, seq, ack, flags, payload=b""):
    """An Ethernet frame of IPv4 and TCP; checksums left 0 (not checked)."""
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                      5 << 4, flags, 65535, 0, 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0,
                     socket.inet_aton(src), socket.inet_aton(dst)) + tcp
    return b"\0" * 6 + b"\0" * 6 + b"\x08\x00" + ip


SYN, FIN, PSH_ACK, ACK = 0x02, 0x01, 0x18, 0x10


class Connection:
    """One TCP connection of a hand-made capture: segments in any order."""

    def __init__(self, client, server, client_seq=1000, server_seq=5000):
        self.client, self.server = client, server
        self.seq = {"c": client_seq, "s": server_seq}

    def ends(self, side):
        (a, ap), (b, bp) = (self.client, self.server) if side == "c" else (self.server, self.client)
        return a, b, ap, bp

    def segment(self, side, payload, flags=PSH_ACK, seq=None):
        """A segment of `side` ("c" or "s") at `seq` (default: the next byte)."""
        a, b, ap, bp = self.ends(side)
        start = self.seq[side] if seq is None else seq
        if seq is None:
            self.seq[side] += len(payload) + (1 if flags & (SYN | FIN) else 0)
        other = self.seq["s" if side == "c" else "c"]
        return tcp_packet(a, b, ap, bp, start, other, flags, payload)

    def handshake(self):
        return [self.segment("c", b"", SYN), self.segment("s", b"", SYN | ACK)]


def write_pcapng(path, frames, start=1_700_000_000.0, step=0.001):
    """The same as a pcapng file: a section, one Ethernet interface, a block per frame."""
    def block(kind, body):
        body += b"\0" * (-len(body) % 4)
        return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)
    with open(path, "wb") as f:
        f.write(block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1)))
        f.write(block(1, struct.pack("<HHI", 1, 0, 65535)))
        for i, frame in enumerate(frames):
            micros = int(round((start + i * step) * 1e6))
            f.write(block(6, struct.pack("<IIIII", 0, micros >> 32, micros & 0xFFFFFFFF,
                                         len(frame), len(frame)) + frame))


def write_pcap(path, frames, start=1_700_000_000.0, step=0.001):
    """A classic pcap file (microseconds, Ethernet) of `frames`, in order."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, frame in enumerate(frames):
            t = start + i * step
            f.write(struct.pack("<IIII", int(t), int(round((t % 1) * 1e6)), len(frame), len(frame)))
            f.write(frame)
