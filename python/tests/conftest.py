"""Shared fixtures. The tests open sockets only inside a private network
namespace (the suite runs in one; each test here checks that it is there)
and send only to loopback, or to a veth pair of their own namespace."""
import itertools
import os
import socket
import struct
import zlib

import pytest

import jalt

_ports = itertools.count(9100 + (os.getpid() % 200) * 20)


def private_net() -> bool:
    """True inside a namespace whose only interface is loopback."""
    try:
        return [name for _, name in socket.if_nameindex()] == ["lo"]
    except OSError:
        return False


def pytest_configure(config):
    config.addinivalue_line("markers", "no_net: opens no socket of its own here")


@pytest.fixture(autouse=True)
def _require_private_net(request):
    if request.node.get_closest_marker("no_net") is None and not private_net():
        pytest.skip("not inside a private network namespace with loopback only")


@pytest.fixture
def port() -> int:
    return next(_ports)


def payload(index: int, size: int) -> bytes:
    """A message that checks itself: index, length and CRC-32 inside."""
    body = bytes((index * 7 + i) & 0xFF for i in range(max(0, size - 12)))
    head = struct.pack("<II", index, size)
    return head + body + struct.pack("<I", zlib.crc32(head + body))


def check(message: bytes):
    """The index of a self-checking message, or None when it is damaged."""
    if len(message) < 12:
        return None
    index, size = struct.unpack_from("<II", message)
    if size != len(message) or struct.unpack_from("<I", message, size - 4)[0] != zlib.crc32(
            message[:-4]):
        return None
    return index


@pytest.fixture
def pair(port):
    """A connected (receiver, sender) pair of either type on loopback."""
    made = []

    def make(kind=jalt.LR, group="239.5.1.1", **options):
        rx = jalt.receiver(kind, (group, port), timeout=5.0,
                           **{k: v for k, v in options.items() if k in ("key", "security")})
        tx = jalt.sender(kind, (group, port), **options)
        made.extend([rx, tx])
        return rx, tx

    yield make
    for s in made:
        s.close()
