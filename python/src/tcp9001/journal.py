"""The lab's journal as objects, and assertions on it.

tcp9001-lab writes one JSON line per exchange as it ends (a PUT's before its
FIN, a GET's once the reply is sent): at, connection, verb, name, payload,
reply, outcome, ms, and in a hall the controller's ADDR:PORT. Texts hold
bytes, one character each (latin-1). Members a newer lab may add are kept
in `Exchange.extra`, never refused. The file is read as it grows; a line
still being written is left for later. A failing assertion raises
`JournalMismatch`, whose message lists the exchanges closest to what was
expected and how each differed, each text cut to a few dozen characters
and each list to a few exchanges, so that the message stays short whatever
the exchanges carried.
"""

from __future__ import annotations  # annotations such as "str | None" on Python 3.9

import dataclasses
import difflib
import json
import os
import time

# Outcomes that are not a failure: served, or a PUT the proxy kept from the
# controller on purpose.
_GOOD_OUTCOMES = ("ok", "not-forwarded")
_SETTLE_SECONDS = 0.05
_SETTLE_LIMIT = 2.0
_CLOSEST = 3
_LISTED = 10  # exchanges a message lists at most
_SHOWN = 60   # characters of a text a message shows


@dataclasses.dataclass(frozen=True)
class Exchange:
    """One journal line. `index` counts from 1 in the order written."""

    index: int
    at: str
    connection: int
    verb: str
    name: str | None
    payload: str | None
    reply: str | None
    outcome: str
    ms: int
    controller: str | None = None  # "ADDR:PORT" in a hall's journal
    extra: dict = dataclasses.field(default_factory=dict, compare=False)  # members of a newer lab

    @classmethod
    def from_line(cls, index, fields):
        """The exchange of one decoded journal line. A member this version
        does not know goes to `extra`; one it misses is None."""
        known = {field.name for field in dataclasses.fields(cls)} - {"index", "extra"}
        return cls(index=index, **{name: fields.get(name) for name in known},
                   extra={name: value for name, value in fields.items()
                          if name not in known and name != "id"})

    @property
    def failed(self):
        """True unless the exchange was served (ok) or held back by the proxy."""
        return self.outcome not in _GOOD_OUTCOMES

    @property
    def items(self):
        """The payload's KEY:VALUE items as a dict of texts (a PUT's)."""
        items = {}
        for token in (self.payload or "").split(" "):
            key, colon, value = token.partition(":")
            if colon and key:
                items[key] = value
        return items

    def __str__(self):
        text = f"#{self.index}"
        if self.controller is not None:
            text += f" [{self.controller}]"
        text += f" {self.verb}"
        if self.name is not None:
            text += f" {_cut(self.name)}"
        if self.payload is not None:
            text += f" {_shown(self.payload)}"
        if self.reply is not None and self.verb == "GET":
            text += f" -> {_shown(self.reply)}"
        return f"{text} ({self.outcome})"


def _cut(text):
    """`text` as a message shows it: its first characters when long."""
    return text if len(text) <= _SHOWN else text[:_SHOWN] + "..."


def _shown(text):
    """`text` quoted as JSON, cut when long, with its length then."""
    if len(text) <= _SHOWN:
        return json.dumps(text)
    return f"{json.dumps(text[:_SHOWN] + '...')} ({len(text)} bytes)"


class JournalMismatch(AssertionError):
    """An assertion on the journal that did not hold; the message says how."""


class Journal:
    """The exchanges of one journal file, read as they are written."""

    def __init__(self, path, writer_busy=None):
        """`writer_busy`, when given, tells whether the writer may be about
        to write (the lab's serving thread is runnable)."""
        self.path = os.fspath(path)
        self._writer_busy = writer_busy or (lambda: False)
        self._exchanges = []
        self._offset = 0
        self._lines = 0
        self._partial = b""

    def _read(self):
        try:
            with open(self.path, "rb") as file:
                file.seek(self._offset)
                data = file.read()
        except FileNotFoundError:
            return False
        if not data:
            return False
        self._offset += len(data)
        data = self._partial + data
        *lines, self._partial = data.split(b"\n")
        wrong = None
        for number, line in enumerate(lines, self._lines + 1):
            try:
                fields = json.loads(line)
            except ValueError:
                fields = None
            if isinstance(fields, dict):
                self._exchanges.append(Exchange.from_line(len(self._exchanges) + 1, fields))
            elif wrong is None:
                wrong = f"{self.path}: line {number} is no JSON object: {_cut(repr(line))}"
        self._lines += len(lines)
        if wrong is not None:  # the lines after it were read all the same
            raise ValueError(wrong)
        return bool(lines)

    def settle(self):
        """Reads what was written until no line has come for a moment and
        the writer is not busy: a GET's line follows its reply by a little."""
        deadline = time.monotonic() + _SETTLE_LIMIT
        quiet_since = time.monotonic()
        while time.monotonic() < deadline:
            if self._read() or self._writer_busy():
                quiet_since = time.monotonic()
            elif time.monotonic() - quiet_since >= _SETTLE_SECONDS:
                break
            time.sleep(0.01)
        self._read()
        return self

    @property
    def exchanges(self):
        """Every exchange so far (after `settle`)."""
        return list(self.settle()._exchanges)

    def __iter__(self):
        return iter(self.exchanges)

    def __len__(self):
        return len(self.exchanges)

    def __getitem__(self, index):
        return self.exchanges[index]

    def last(self, count=10):
        """The last `count` exchanges."""
        return self.exchanges[-count:]

    @property
    def controllers(self):
        """The controllers of a hall's journal ("ADDR:PORT"), in the order
        they first appear; empty for a lone lab's."""
        return list(dict.fromkeys(e.controller for e in self.exchanges if e.controller))

    def of(self, controller):
        """The journal of one controller of a hall ("ADDR:PORT"): its
        exchanges, numbered as in the whole journal, with the same
        assertions. It reads the file as this journal does."""
        return _ControllerJournal(self, controller)

    def wait_for(self, predicate, timeout=5.0):
        """The first exchange for which `predicate` is true, waiting up to
        `timeout` seconds for it to be written. Raises TimeoutError."""
        deadline = time.monotonic() + timeout
        seen = 0
        while True:
            self._read()
            for exchange in self._exchanges[seen:]:
                if predicate(exchange):
                    return exchange
            seen = len(self._exchanges)
            if time.monotonic() >= deadline:
                raise TimeoutError(f"no such exchange in {self.path} within {timeout:g} s")
            time.sleep(0.01)

    # ---- assertions ---------------------------------------------------------

    def assert_put(self, name, payload=None, *, times=None, before=None, after=None):
        """Asserts that a PUT of `name` was made: `payload` is the whole text,
        or a dict of items it holds ({"to": 100}: "to:100" among its items);
        `times` how often exactly (at least once when None); `before` and
        `after` an exchange ("GET NAME", "PUT NAME" or a bare name for any
        verb) that every matching PUT precedes or follows."""
        __tracebackhide__ = True  # pytest shows the test's line, not these
        return self._assert_exchange("PUT", name, payload, times, before, after)

    def assert_get(self, name, *, times=None, before=None, after=None):
        """Asserts that `name` was read, as `assert_put` does for writes."""
        __tracebackhide__ = True  # pytest shows the test's line, not these
        return self._assert_exchange("GET", name, None, times, before, after)

    def assert_nothing_written(self):
        """Asserts that no PUT came, whatever became of it."""
        __tracebackhide__ = True  # pytest shows the test's line, not these
        puts = [e for e in self.exchanges if e.verb == "PUT"]
        if puts:
            raise JournalMismatch(_listing(f"expected nothing written; {_count(puts, 'PUT')} came:",
                                           puts))

    def assert_no_failures(self):
        """Asserts that every exchange was served (ok, or held back by the proxy)."""
        __tracebackhide__ = True  # pytest shows the test's line, not these
        failed = [e for e in self.exchanges if e.failed]
        if failed:
            raise JournalMismatch(_listing(
                f"expected no exchange to fail; {_count(failed, 'exchange')} failed:", failed))

    def _assert_exchange(self, verb, name, payload, times, before, after):
        __tracebackhide__ = True  # pytest shows the test's line, not these
        exchanges = self.exchanges
        wanted = _describe(verb, name, payload)
        matches = [e for e in exchanges if not _differences(e, verb, name, payload)]
        if times is None and not matches or times is not None and len(matches) != times:
            how_often = "at least once" if times is None else _times(times)
            if not matches:
                found = "none came" + (" (the journal is empty)" if not exchanges else "")
                named = [e for e in exchanges if e.name is not None]
                near = sorted(named, key=lambda e: _distance(e, verb, name, payload))[:_CLOSEST]
                lines = [f"  {e}: {'; '.join(_differences(e, verb, name, payload))}" for e in near]
                heading = f"expected {wanted} {how_often}; {found}."
                raise JournalMismatch("\n".join([heading] + (["closest:"] + lines if lines else [])))
            came = f"it came {_count(matches, 'time')}"
            raise JournalMismatch(_listing(f"expected {wanted} {how_often}; {came}:", matches))
        for word, other in (("before", before), ("after", after)):
            if other is None:
                continue
            other_verb, other_name = _target(other)
            others = [e for e in exchanges
                      if e.name == other_name and (other_verb is None or e.verb == other_verb)]
            for match in matches:
                wrong = [e for e in others if (e.index < match.index if word == "before"
                                               else e.index > match.index)]
                if wrong:
                    raise JournalMismatch(
                        f"expected {wanted} {word} any {_cut(other)}; but\n  {wrong[0]}\n"
                        f"came {'before' if word == 'before' else 'after'}\n  {match}")
        return matches


class _ControllerJournal(Journal):
    """The exchanges of one controller of a hall, read through the whole
    journal (see `Journal.of`)."""

    def __init__(self, whole, controller):  # reads through `whole`, keeps no file state
        self._whole = whole
        self.controller = controller
        self.path = whole.path

    def _read(self):
        return self._whole._read()

    def settle(self):
        self._whole.settle()
        return self

    @property
    def exchanges(self):
        return [e for e in self._whole.exchanges if e.controller == self.controller]

    def wait_for(self, predicate, timeout=5.0):
        return self._whole.wait_for(
            lambda e: e.controller == self.controller and predicate(e), timeout)


def _target(text):
    verb, _, name = text.partition(" ")
    return (verb, name) if name and verb in ("GET", "PUT") else (None, text)


def _describe(verb, name, payload):
    text = f"{verb} {_cut(name)}"
    if isinstance(payload, dict):
        text += " with " + _cut(" ".join(f"{key}:{value}" for key, value in payload.items()))
    elif payload is not None:
        text += f" with payload {_shown(payload)}"
    return text


def _times(count):
    return {0: "never", 1: "exactly once", 2: "exactly twice"}.get(count, f"exactly {count} times")


def _count(exchanges, noun):
    return f"{len(exchanges)} {noun}{'' if len(exchanges) == 1 else 's'}"


def _listing(heading, exchanges):
    """`heading`, then the exchanges one a line: the first ones, and how
    many more when there are many."""
    lines = [heading] + [f"  {e}" for e in exchanges[:_LISTED]]
    if len(exchanges) > _LISTED:
        lines.append(f"  ... and {len(exchanges) - _LISTED} more")
    return "\n".join(lines)


def _differences(exchange, verb, name, payload):
    """How `exchange` differs from what is expected, one phrase each."""
    differences = []
    if exchange.verb != verb:
        differences.append(f"verb {exchange.verb}, not {verb}")
    if exchange.name != name:
        differences.append(f"name {_cut(exchange.name or '')}, not {_cut(name)}")
    if exchange.verb != verb:
        return differences  # a payload of another verb says nothing
    if isinstance(payload, dict):
        items = exchange.items
        for key, value in payload.items():
            if key not in items:
                differences.append(f"no {_cut(str(key))} in the payload")
            elif items[key] != str(value):
                differences.append(f"{_cut(str(key))} is {_cut(items[key])}, not {_cut(str(value))}")
    elif payload is not None and exchange.payload != payload:
        differences.append(_payload_difference(exchange.payload, payload))
    return differences


def _payload_difference(seen, wanted):
    """How a payload differs from the one expected; for long ones, where."""
    if seen is None:
        return f"no payload, not {_shown(wanted)}"
    text = f"payload {_shown(seen)}, not {_shown(wanted)}"
    if max(len(seen), len(wanted)) <= _SHOWN:
        return text
    at = next((i for i, (a, b) in enumerate(zip(seen, wanted)) if a != b), min(len(seen), len(wanted)))
    return (f"{text}: they differ from byte {at} on, {json.dumps(_cut(seen[at:]))}"
            f" not {json.dumps(_cut(wanted[at:]))}")


def _distance(exchange, verb, name, payload):
    """Smaller for exchanges nearer to what is expected: the name weighs
    most, then the verb, then each item of the payload."""
    # Names compared by their start: the matcher's time grows with the square of their length.
    similarity = difflib.SequenceMatcher(None, (exchange.name or "")[:4 * _SHOWN],
                                         name[:4 * _SHOWN]).ratio()
    return (3 * (1 - similarity) + (exchange.verb != verb)
            + 0.5 * len(_differences(exchange, exchange.verb, exchange.name, payload)),
            exchange.index)
