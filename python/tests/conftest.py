"""Shared by the package's tests (pytester, for the plugin's own runs, is
loaded by run-pytest). The lab is found as users find it (TCP9001_LAB, set
by the CTest entry; else PATH)."""

import socket

import pytest


@pytest.fixture
def free_port():
    """A loopback port with nothing listening on it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
