"""Test rigs against tcp9001-lab from Python.

`Controller` speaks the command protocol; `Lab` starts tcp9001-lab on a free
port and gives its journal, fault rules and settings; the pytest plugin
(tcp9001.plugin, enabled by installing the package) gives the fixtures `lab`
and `shared_lab`. Standard library only.
"""

from .client import (Closed, ConnectFailed, Controller, ControllerError, MalformedReply,
                     RefusedLength, TimedOut, UnknownName, parse_reply)
from .journal import Exchange, Journal, JournalMismatch
from .lab import Lab, LabError, find_executable

__version__ = "1.0.0"

__all__ = [
    "Closed", "ConnectFailed", "Controller", "ControllerError", "Exchange", "Journal",
    "JournalMismatch", "Lab", "LabError", "MalformedReply", "RefusedLength", "TimedOut",
    "UnknownName", "find_executable", "parse_reply",
]
