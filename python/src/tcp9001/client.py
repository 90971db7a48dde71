"""The protocol client: one connection to a controller on TCP port 9001.

A GET is the header "GET" + the name padded with spaces to 20 bytes; the
controller answers "LEN%010d" (or "LEN-000000001" for a name it has not, and
closes), then one chunk of at most 1024 bytes for each "NEXT" sent. A PUT is
"PUT" + the body length; the body (name, NUL, payload) goes chunk by chunk,
each asked for with "NEXT", and "FIN" ends it, or "ERR!" refuses the length.
PING and DISCONNECT are a header alone. Every outcome that is not a reply
is an exception of one family, `ControllerError`, saying what happened.
"""

import re
import socket

HEADER_SIZE = 23
NAME_FIELD = 20
CHUNK_SIZE = 1024
MAX_BODY = 256000
DEFAULT_PORT = 9001

_NUMBER = re.compile(r"-?[0-9]+(\.[0-9]+)?")


class ControllerError(Exception):
    """Any outcome of an exchange that is not a reply."""


class ConnectFailed(ControllerError, ConnectionError):
    """The controller could not be reached."""


class UnknownName(ControllerError, LookupError):
    """A GET of a name the controller has not (it answered LEN-000000001 and closed)."""


class RefusedLength(ControllerError):
    """A PUT whose length the controller refused with ERR! (above 256000 bytes)."""


class Closed(ControllerError, ConnectionError):
    """The controller closed the connection within an exchange."""


class TimedOut(ControllerError, TimeoutError):
    """No answer within the client's time-out."""


class MalformedReply(ControllerError):
    """Bytes that are not the token or length header the protocol has there."""


def _value(token):
    """A decimal number as a number ("007" is 7, "4.65" a float), else the text."""
    if not _NUMBER.fullmatch(token):
        return token
    return float(token) if "." in token else int(token)


def parse_reply(reply):
    """A GET reply as `ifcctl get --json` shows it.

    Items are separated by spaces. When every item is KEY:VALUE the result is
    a dict in reply order; otherwise a list of the items. Decimal numbers
    become numbers; bytes outside ASCII stand for themselves (latin-1).
    """
    text = reply.decode("latin-1") if isinstance(reply, (bytes, bytearray)) else reply
    items = []
    for token in text.split(" "):
        if not token:
            continue
        key, colon, rest = token.partition(":")
        items.append((key, rest) if colon and key else (None, token))
    if items and all(key is not None for key, _ in items):
        return {key: _value(value) for key, value in items}
    return [_value(token if key is None else key + ":" + token) for key, token in items]


def latin1(text, what):
    """`text` as the bytes the protocol carries: one byte a character, so
    only characters up to U+00FF. Anything else is a ValueError naming
    `what` and the first character that cannot go."""
    try:
        return text.encode("latin-1")
    except UnicodeEncodeError as error:
        character = text[error.start]
        raise ValueError(
            f"{what} holds {character!r} (U+{ord(character):04X}) at character {error.start}: "
            "the protocol carries bytes, one a character (latin-1, U+0000 to U+00FF); "
            "give bytes, or text of those characters") from None


def _quoted(text, limit=40):
    """`text` quoted for a message, cut when long."""
    return repr(text) if len(text) <= limit else repr(text[:limit]) + "..."


def format_payload(payload, what="the payload"):
    """The payload bytes of a PUT: a dict as "key:value key:value", text as
    latin-1, bytes as they are."""
    if isinstance(payload, dict):
        payload = " ".join(f"{key}:{value}" for key, value in payload.items())
    if isinstance(payload, str):
        return latin1(payload, what)
    return bytes(payload)


def _header(verb, rest=b"", fill=b"\0"):
    return (verb + rest).ljust(HEADER_SIZE, fill)[:HEADER_SIZE]


class Controller:
    """A client of one controller, as `ifcctl` is.

    The connection is made at the first exchange and kept; when the
    controller ends it (an unknown name, a close, an idle connection past
    5 seconds), the next exchange makes a new one. Every wait is limited by
    `timeout` seconds. Usable as a context manager: leaving it disconnects.
    """

    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT, timeout=5.0):
        self.host = host
        self.port = port
        self.timeout = timeout
        self._socket = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"Controller({self.host!r}, {self.port}, timeout={self.timeout})"

    # ---- exchanges ----------------------------------------------------------

    def get(self, name, raw=False):
        """Reads the data item `name`: the reply parsed (see `parse_reply`),
        or its bytes when `raw`."""
        encoded = latin1(name, f"the name of GET {_quoted(name)}")
        if not encoded or len(encoded) > NAME_FIELD:
            raise ValueError(f"a GET name has 1 to {NAME_FIELD} bytes, not {len(encoded)}: {_quoted(name)}")
        what = f"GET {name}"
        connection = self._connection(what)
        self._send(connection, _header(b"GET", encoded, b" "), what)
        header = self._receive(connection, 13, what, "the length header")
        if header == b"LEN-000000001":
            self._drop()
            raise UnknownName(f"{what}: the controller has no such name "
                              "(it answered LEN-000000001 and closed the connection)")
        if not re.fullmatch(rb"LEN[0-9]{10}", header):
            self._drop()
            raise MalformedReply(f"{what}: expected a length header LEN%010d, got {header!r}")
        length = int(header[3:])
        if length > MAX_BODY:
            self._drop()  # what follows is no reply this client will read
            raise MalformedReply(f"{what}: the length header {header!r} announces {length} bytes; "
                                 f"a reply has at most {MAX_BODY}")
        reply = bytearray()
        while len(reply) < length:
            self._send(connection, b"NEXT", what)
            reply += self._receive(connection, min(CHUNK_SIZE, length - len(reply)), what,
                                   f"the reply ({len(reply)} of its {length} bytes came)")
        return bytes(reply) if raw else parse_reply(bytes(reply))

    def put(self, name, payload=""):
        """Sends the PUT command `name` with `payload` (a dict of items, text
        or bytes). Returns once the controller answered FIN, which means the
        body arrived, not that it changed anything."""
        encoded = latin1(name, f"the name of PUT {_quoted(name)}")
        if b"\0" in encoded:
            raise ValueError(f"a PUT name holds no NUL byte: {_quoted(name)}")
        body = encoded + b"\0" + format_payload(payload, f"the payload of PUT {_quoted(name)}")
        what = f"PUT {name if len(name) <= 40 else name[:40] + '...'}"
        connection = self._connection(what)
        self._send(connection, _header(b"PUT", str(len(body)).encode()), what)
        sent = 0
        while sent < len(body):
            token = self._receive(connection, 4, what, "NEXT")
            if token == b"ERR!":
                raise RefusedLength(f"{what}: the controller refused a body of {len(body)} bytes "
                                    f"with ERR! (at most {MAX_BODY})")
            if token != b"NEXT":
                self._drop()
                raise MalformedReply(f"{what}: expected NEXT, got {token!r}")
            self._send(connection, body[sent:sent + CHUNK_SIZE], what)
            sent += CHUNK_SIZE
        token = self._receive(connection, 3, what, "FIN")
        if token != b"FIN":
            self._drop()
            raise MalformedReply(f"{what}: expected FIN, got {token!r}")

    def ping(self):
        """Sends PING, which keeps an idle connection open; nothing comes back."""
        self._send(self._connection("PING"), _header(b"PING"), "PING")

    def close(self):
        """Sends DISCONNECT when connected, and closes the connection."""
        if self._socket is None:
            return
        try:
            self._socket.sendall(_header(b"DISCONNECT"))
        except OSError:
            pass
        self._drop()

    # ---- the connection -----------------------------------------------------

    def _connection(self, what):
        if self._socket is not None and self._ended_by_peer():
            self._drop()
        if self._socket is None:
            try:
                self._socket = socket.create_connection((self.host, self.port), timeout=self.timeout)
            except socket.timeout:
                raise TimedOut(f"{what}: no connection to {self.host}:{self.port} "
                               f"within {self.timeout:g} s") from None
            except OSError as error:
                raise ConnectFailed(f"{what}: cannot connect to {self.host}:{self.port}: "
                                    f"{error.strerror or error}") from None
        return self._socket

    def _ended_by_peer(self):
        """True when the controller closed the kept connection meanwhile
        (idle for 5 seconds): it has sent nothing else between exchanges."""
        self._socket.settimeout(0)  # with a time-out, recv would wait for bytes first
        try:
            return self._socket.recv(1, socket.MSG_PEEK) == b""
        except (BlockingIOError, InterruptedError):
            return False
        except OSError:
            return True
        finally:
            self._socket.settimeout(self.timeout)

    def _drop(self):
        if self._socket is not None:
            self._socket.close()
            self._socket = None

    def _send(self, connection, data, what):
        try:
            connection.sendall(data)
        except socket.timeout:
            self._drop()
            raise TimedOut(f"{what}: the controller took nothing within {self.timeout:g} s") from None
        except OSError as error:
            self._drop()
            raise Closed(f"{what}: the connection ended while sending: "
                         f"{error.strerror or error}") from None

    def _receive(self, connection, count, what, expected):
        data = bytearray()
        while len(data) < count:
            try:
                part = connection.recv(count - len(data))
            except socket.timeout:
                self._drop()
                raise TimedOut(f"{what}: no answer within {self.timeout:g} s "
                               f"while waiting for {expected}") from None
            except OSError as error:
                self._drop()
                raise Closed(f"{what}: the connection ended while waiting for {expected}: "
                             f"{error.strerror or error}") from None
            if not part:
                self._drop()
                got = f" after {bytes(data)!r}" if data else ""
                raise Closed(f"{what}: the controller closed the connection while waiting "
                             f"for {expected}{got}")
            data += part
        return bytes(data)
