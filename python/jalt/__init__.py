"""jalt: one-to-many message transport over IP multicast.

A ``jalt.UR`` socket sends each message as plain sequenced packets; the
receiver delivers what arrived and skips what was lost. A ``jalt.LR`` socket
sends each message as one block of k data packets and m redundancy packets
of an erasure code; the receiver rebuilds up to m lost packets of a block.

    import jalt
    with jalt.receiver(jalt.LR, ("239.1.2.3", 9000), bind="127.0.0.1") as rx, \\
         jalt.sender(jalt.LR, ("239.1.2.3", 9000), bind="127.0.0.1") as tx:
        tx.send(b"hello, group")
        print(rx.recv(timeout=1.0))

Addresses are tuples as in the ``socket`` module: ``(host, port)`` for IPv4,
``(host, port)`` or ``(host, port, flowinfo, scope_id)`` for IPv6, with
numeric hosts; an IPv6 host may carry a zone (``"fe80::1%veth0"``).
Failures raise :class:`jalt.Error`, a subclass of :class:`OSError` whose
``errno`` is the library's error number and whose ``name`` is its symbol.
The library is started once, at import, and cleaned up at exit.
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import errno as _errno
import math
import os
import socket as _socket
import struct
import threading
from typing import Any, Iterator, List, NamedTuple, Optional, Tuple, Union

from . import _jalt

__all__ = [
    "UR", "LR", "Error", "Timeout", "Socket", "Statistics", "SecurityStatistics", "SenderStatistics",
    "sender", "receiver", "version",
]

UR: int = _jalt.JALT_UR
"""Socket type: plain sequenced packets, losses skipped."""
LR: int = _jalt.JALT_LR
"""Socket type: blocks of k data and m redundancy packets."""

__version__ = "2.4.0"

_NAMES = {
    _jalt.WSAEINTR: ("WSAEINTR", "the receive was cancelled"),
    _jalt.WSAEFAULT: ("WSAEFAULT", "bad address, too short a length or value out of range"),
    _jalt.WSAEINVAL: ("WSAEINVAL", "bad level, option, buffer or length"),
    _jalt.WSAENOTSOCK: ("WSAENOTSOCK", "not an open socket, or the wrong state for the call"),
    _jalt.WSAEMSGSIZE: ("WSAEMSGSIZE", "message or packet too large"),
    _jalt.WSAEPROTOTYPE: ("WSAEPROTOTYPE", "socket type neither UR nor LR"),
    _jalt.WSAENOPROTOOPT: ("WSAENOPROTOOPT", "the option cannot be read"),
    _jalt.WSAEAFNOSUPPORT: ("WSAEAFNOSUPPORT", "address family not supported or not the socket's"),
    _jalt.WSAENOBUFS: ("WSAENOBUFS", "out of memory"),
    _jalt.WSAENOTCONN: ("WSAENOTCONN", "not a sender"),
    _jalt.WSAETIMEDOUT: ("WSAETIMEDOUT", "timed out"),
    _jalt.WSAVERNOTSUPPORTED: ("WSAVERNOTSUPPORTED", "library version not supported"),
    _jalt.WSANOTINITIALISED: ("WSANOTINITIALISED", "the library is not started"),
}
if hasattr(_jalt, "WSAESHUTDOWN"):
    _NAMES[_jalt.WSAESHUTDOWN] = ("WSAESHUTDOWN", "the socket's read side is shut down")


class Error(OSError):
    """A failed jalt call.

    ``errno`` holds the library's error number (Windows Sockets numbering,
    or an operating-system errno passed through unchanged), ``name`` its
    symbol (``"WSAEFAULT"``, ``"EADDRNOTAVAIL"``), ``call`` the C call that
    failed.
    """

    name: str
    call: str

    def __init__(self, code: int, call: str = "") -> None:
        name, text = _NAMES.get(code, (None, None))
        if name is None:
            name = _errno.errorcode.get(code, str(code))
            text = os.strerror(code) if code in _errno.errorcode else "error %d" % code
        super().__init__(code, "%s: %s%s" % (name, text, " (%s)" % call if call else ""))
        self.name = name
        self.call = call

    def __reduce__(self):  # picklable like other exceptions
        return (_make_error, (self.errno, self.call))


class Timeout(Error, TimeoutError):
    """A receive that got no message within its time-out (WSAETIMEDOUT)."""


def _make_error(code: int, call: str = "") -> Error:
    if code == _jalt.WSAETIMEDOUT:
        return Timeout(code, call)
    return Error(code, call)


_jalt.set_error_factory(_make_error)


class Statistics(NamedTuple):
    """The process-wide counters (a snapshot), in the library's order."""

    data_sent: int
    ctrl_sent: int
    reserved2: int
    reserved3: int
    proto_data_sent: int
    data_received: int
    stale_dropped: int
    ctrl_received: int
    reserved8: int
    proto_data_received: int
    proto_data_dropped: int
    reserved11: int
    bad_checksum: int
    proto_data_corrected: int
    reserved14: int
    udp_data_sent: int
    udp_data_received: int
    udp_data_dropped: int
    reserved18: int
    reserved19: int
    max_loss: int


class SecurityStatistics(NamedTuple):
    """The secure-mode counters of one socket."""

    sent: int
    accepted: int
    rejected: int
    rejected_unsecured: int
    rejected_tag: int
    rejected_session: int
    rejected_replay: int
    other_mode: int


Address = Union[Tuple[str, int], Tuple[str, int, int, int]]


class SenderStatistics(NamedTuple):
    """One sender of a receiver that takes several (JALT_SENDER_STATS)."""

    address: Address
    stream_id: int
    packets: int
    messages: int
    lost: int
    stale: int
    silent_ms: int
    bytes: int

_library_started = False
_library_lock = threading.Lock()


def _start() -> str:
    global _library_started
    with _library_lock:
        description = _jalt.startup()
        if not _library_started:
            _library_started = True
            atexit.register(_jalt.cleanup)
        return description


_DESCRIPTION = _start()


def version() -> str:
    """The library's description string, such as ``"JALT V2.04"``."""
    return _DESCRIPTION


def _split_host(host: str) -> Tuple[str, int]:
    """A numeric host and the scope id its zone names (0 without one)."""
    if "%" not in host:
        return host, 0
    host, zone = host.split("%", 1)
    if zone.isdigit():
        return host, int(zone)
    try:
        return host, _socket.if_nametoindex(zone)
    except OSError:
        raise ValueError("no interface %r for the zone of %r" % (zone, host)) from None


def _addr(address: Any, what: str) -> Tuple[str, int, int]:
    if not isinstance(address, tuple) or len(address) not in (2, 4):
        raise TypeError("%s must be a (host, port) tuple, got %r" % (what, address))
    host, port = address[0], address[1]
    if not isinstance(host, str) or not isinstance(port, int) or isinstance(port, bool):
        raise TypeError("%s must be a (str, int) tuple, got %r" % (what, address))
    if not 0 <= port <= 65535:
        raise ValueError("%s: port out of range: %d" % (what, port))
    host, scope = _split_host(host)
    if len(address) == 4 and address[3]:
        scope = int(address[3])
    return host, port, scope


def _family(host: str) -> int:
    return _jalt.AF_INET6 if ":" in host else _jalt.AF_INET


def _timeout_ms(timeout: Optional[float]) -> int:
    """A time-out in seconds as the option's milliseconds (0: none)."""
    if timeout is None:
        return 0
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError("timeout must be a number of seconds or None")
    if timeout < 0 or math.isnan(timeout):
        raise ValueError("timeout must be 0 or more seconds, or None")
    return min(max(1, math.ceil(timeout * 1000)), 0xFFFFFFFF)


class Socket:
    """A jalt socket. Make one with :func:`sender` or :func:`receiver`.

    A socket closes with :meth:`close`, at the end of a ``with`` block, or
    when it is collected. :meth:`close` may be called from another thread to
    end a blocked :meth:`recv`, which then raises :class:`Error` with
    ``name == "WSAEINTR"``. Every call that can block releases the
    interpreter lock.
    """

    def __init__(self, type: int) -> None:
        if type not in (UR, LR):
            raise Error(_jalt.WSAEPROTOTYPE, "mc_socket")
        self._native = _jalt.Socket(type)
        self._type = type
        self._rate: Optional[int] = None
        self._timeout: Optional[float] = None
        self._family: Optional[int] = None
        self._group: Optional[Tuple[str, int, int]] = None
        self._pending: collections.deque = collections.deque()
        self._pending_lock = threading.Lock()

    # ------------------------------------------------------------ lifecycle
    def close(self) -> None:
        """Closes the socket; a receive blocked in another thread ends."""
        self._native.close()

    @property
    def closed(self) -> bool:
        """Whether the socket is closed."""
        return self._native.closed

    def fileno(self) -> int:
        """The library's descriptor of the socket, or -1 once closed."""
        return self._native.fileno()

    @property
    def type(self) -> int:
        """:data:`UR` or :data:`LR`."""
        return self._type

    def __enter__(self) -> "Socket":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "fd=%d" % self.fileno()
        return "<jalt.Socket %s %s>" % ("LR" if self._type == LR else "UR", state)

    # ------------------------------------------------------------ addresses
    def bind(self, address: Address) -> None:
        """Binds to a local interface address (not the wildcard) and port."""
        host, port, scope = _addr(address, "address")
        self._native.bind(host, port, scope)

    def connect(self, group: Address) -> None:
        """Makes the socket a sender to a group (or host)."""
        host, port, scope = _addr(group, "group")
        self._native.connect(host, port, scope)
        self._group = (host, port, scope)

    def join(self, group: Address) -> None:
        """Makes the socket a receiver of a group."""
        host, port, scope = _addr(group, "group")
        self._native.join(host, port, scope)
        self._group = (host, port, scope)

    def leave(self, group: Optional[Address] = None) -> None:
        """Leaves the group (the joined one by default); only close is left."""
        if group is None:
            if self._group is None:
                raise Error(_jalt.WSAENOTSOCK, "mc_leave")
            host, port, scope = self._group
        else:
            host, port, scope = _addr(group, "group")
        self._native.leave(host, port, scope)

    @property
    def locked_sender(self) -> Optional[Address]:
        """The address of the sender a receiver is locked onto, or None."""
        return self._native.locked_sender()

    # --------------------------------------------------------- send, receive
    def send(self, data: Any) -> int:
        """Sends one message (any bytes-like object, at most 65,535 bytes,
        sent from where it lies, without a copy), paced by the rate.
        Returns its length."""
        return self._native.send(data)

    def recv_into(self, buffer: Any, timeout: Optional[float] = ...) -> int:  # type: ignore[assignment]
        """Receives one message into a writable bytes-like object and
        returns its length; the rest of a message longer than the buffer is
        discarded. Waits at most ``timeout`` seconds (None: for ever; left
        out: the socket's :attr:`timeout`) and raises :class:`Timeout`."""
        with self._pending_lock:
            if self._pending:
                msg = self._pending.popleft()
                n = min(len(msg), memoryview(buffer).nbytes)
                memoryview(buffer).cast("B")[:n] = msg[:n]
                return n
        t = self._timeout if timeout is ... else timeout
        return self._native.recv_into(buffer, _timeout_ms(t))

    def recvfrom_into(self, buffer: Any, timeout: Optional[float] = ...  # type: ignore[assignment]
                      ) -> Tuple[int, Address, int]:
        """As recv_into, and names the message's sender: returns
        (length, sender address, stream id). Safe with several threads
        receiving on one socket."""
        t = self._timeout if timeout is ... else timeout
        n, address, stream = self._native.recvfrom_into(buffer, _timeout_ms(t))
        return n, address, stream

    def recvfrom(self, timeout: Optional[float] = ..., bufsize: int = 65535  # type: ignore[assignment]
                 ) -> Tuple[bytes, Address, int]:
        """Receives one message: (message, sender address, stream id)."""
        buf = bytearray(bufsize)
        n, address, stream = self.recvfrom_into(buf, timeout)
        return bytes(buf[:n]), address, stream

    def recv(self, timeout: Optional[float] = ..., bufsize: int = 65535) -> bytes:  # type: ignore[assignment]
        """Receives one message and returns it as bytes (see recv_into)."""
        buf = bytearray(bufsize)
        n = self.recv_into(buf, timeout)
        return bytes(buf[:n])

    async def recv_async(self, timeout: Optional[float] = None) -> bytes:
        """Receives one message without blocking the event loop.

        The wait runs in the loop's default executor, in slices of at most
        0.1 s; a cancelled wait loses nothing (a message that arrives as the
        wait is cancelled is kept for the next receive)."""
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while True:
            left = 0.1 if deadline is None else min(0.1, max(0.001, deadline - loop.time()))
            future = loop.run_in_executor(None, self._recv_slice, left)
            try:
                msg = await asyncio.shield(future)
            except asyncio.CancelledError:
                def keep(f: "asyncio.Future[Optional[bytes]]") -> None:
                    if not f.cancelled() and f.exception() is None and f.result() is not None:
                        with self._pending_lock:
                            self._pending.appendleft(f.result())
                future.add_done_callback(keep)
                raise
            if msg is not None:
                return msg
            if deadline is not None and loop.time() >= deadline:
                raise Timeout(_jalt.WSAETIMEDOUT, "mc_recv")

    def _recv_slice(self, seconds: float) -> Optional[bytes]:
        try:
            return self.recv(timeout=seconds)
        except Timeout:
            return None

    def __iter__(self) -> Iterator[bytes]:
        """Yields messages until the socket is closed or a receive times
        out (after the socket's :attr:`timeout`)."""
        while True:
            try:
                yield self.recv()
            except Timeout:
                return
            except Error:
                if self.closed:
                    return
                raise

    @property
    def timeout(self) -> Optional[float]:
        """Seconds that recv waits by default (None: for ever)."""
        return self._timeout

    @timeout.setter
    def timeout(self, value: Optional[float]) -> None:
        _timeout_ms(value)
        self._timeout = value

    # -------------------------------------------------------------- options
    def _set(self, option: int, fmt: str, value: int) -> None:
        try:
            packed = struct.pack("=" + fmt, value)
        except struct.error:
            raise Error(_jalt.WSAEFAULT, "mc_setsockopt") from None
        self._native.setopt(option, packed)

    def _get(self, option: int, fmt: str) -> int:
        raw = self._native.getopt(option, struct.calcsize("=" + fmt))
        return struct.unpack("=" + fmt, raw)[0]

    @property
    def mtu(self) -> int:
        """Packet size limit in bytes (header included), at most 4096."""
        return self._get(_jalt.MC_OPT_MTU, "H")

    @mtu.setter
    def mtu(self, value: int) -> None:
        self._set(_jalt.MC_OPT_MTU, "H", value)

    @property
    def rate(self) -> Optional[int]:
        """The rate set, in bytes of messages per second (None: unpaced).
        A JALT_LR socket's wire rate is rate × (k + m) / k."""
        return self._rate

    @rate.setter
    def rate(self, value: Optional[int]) -> None:
        if value is None:
            raise ValueError("pacing cannot be switched off once set; set a rate in bytes per second")
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError("rate must be an int (bytes per second)")
        if value <= 0:  # the C option's refusal of a rate that can never send
            raise Error(_jalt.WSAEFAULT, "mc_setsockopt")
        self._set(_jalt.MC_OPT_RATE, "i", value)
        self._rate = value

    @property
    def k(self) -> int:
        """Data packets per block (JALT_LR)."""
        return self._get(_jalt.MC_OPT_DATA_SIZE, "H")

    @k.setter
    def k(self, value: int) -> None:
        self._set(_jalt.MC_OPT_DATA_SIZE, "H", value)

    @property
    def m(self) -> int:
        """Redundancy packets per block (JALT_LR)."""
        return self._get(_jalt.MC_OPT_FEC_SIZE, "H")

    @m.setter
    def m(self, value: int) -> None:
        self._set(_jalt.MC_OPT_FEC_SIZE, "H", value)

    @property
    def ttl(self) -> int:
        """Multicast TTL (IPv4) or hop limit (IPv6)."""
        return self._get(_jalt.MC_OPT_MULTICAST_TTL, "i")

    @ttl.setter
    def ttl(self, value: int) -> None:
        self._set(_jalt.MC_OPT_MULTICAST_TTL, "i", value)

    @property
    def rcvbuf(self) -> int:
        """The UDP socket's receive buffer (SO_RCVBUF)."""
        return self._get(_jalt.MC_OPT_RCVBUF, "i")

    @rcvbuf.setter
    def rcvbuf(self, value: int) -> None:
        self._set(_jalt.MC_OPT_RCVBUF, "i", value)

    @property
    def sndbuf(self) -> int:
        """The UDP socket's send buffer (SO_SNDBUF)."""
        return self._get(_jalt.MC_OPT_SNDBUF, "i")

    @sndbuf.setter
    def sndbuf(self, value: int) -> None:
        self._set(_jalt.MC_OPT_SNDBUF, "i", value)

    @property
    def sender_timeout(self) -> float:
        """Seconds of silence after which a receiver follows a standby
        sender (0: locked for good)."""
        return self._get(_jalt.MC_OPT_SENDER_TIMEOUT, "I") / 1000.0

    @sender_timeout.setter
    def sender_timeout(self, seconds: float) -> None:
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or seconds < 0:
            raise Error(_jalt.WSAEFAULT, "mc_setsockopt")
        self._set(_jalt.MC_OPT_SENDER_TIMEOUT, "I", round(seconds * 1000))

    @property
    def security(self) -> int:
        """Secure mode: 0 off, 1 authenticate, 2 authenticate and encrypt."""
        return self._get(_jalt.MC_OPT_SECURITY, "B")

    @security.setter
    def security(self, mode: int) -> None:
        self._set(_jalt.MC_OPT_SECURITY, "B", mode)

    def _no_key(self) -> bytes:
        raise AttributeError("the group key is never read back")

    def _set_key(self, key: Optional[bytes]) -> None:
        self._native.setopt(_jalt.MC_OPT_GROUP_KEY, b"" if key is None else bytes(key))

    key = property(_no_key, _set_key, doc="The 32-byte group key (write only; None removes it).")

    @property
    def stream_id(self) -> int:
        """The locked sender's stream id (a receiver that is locked)."""
        return self._get(_jalt.MC_OPT_STREAM_ID, "H")

    @property
    def kernel_drops(self) -> int:
        """Datagrams the kernel dropped for a full receive buffer."""
        return self._get(_jalt.MC_OPT_KERNEL_DROPS, "I")

    @property
    def unfit_packets(self) -> int:
        """Datagrams received that do not fit the socket."""
        return self._get(_jalt.MC_OPT_UNFIT_PACKETS, "I")

    @property
    def max_senders(self) -> int:
        """How many senders a receiver takes at once (1, the default, locks
        onto one). Set after join, before the first packet is taken."""
        return self._get(_jalt.MC_OPT_MAX_SENDERS, "I")

    @max_senders.setter
    def max_senders(self, n: int) -> None:
        self._set(_jalt.MC_OPT_MAX_SENDERS, "I", n)

    @property
    def send_batch(self) -> int:
        """Microseconds a one-packet JALT_UR message may be held back so that
        consecutive messages of one size leave in one system call (0, the
        default: each leaves at once). Only a message that follows another
        within the bound is held; one sent on an idle socket leaves at once."""
        return self._get(_jalt.MC_OPT_SEND_BATCH, "I")

    @send_batch.setter
    def send_batch(self, us: int) -> None:
        self._set(_jalt.MC_OPT_SEND_BATCH, "I", us)

    @property
    def refused_senders(self) -> int:
        """Datagrams of new senders refused while every slot held a live one."""
        return self._get(_jalt.MC_OPT_REFUSED_SENDERS, "I")

    def sender_statistics(self) -> List[SenderStatistics]:
        """The live senders of a receiver that takes several; empty while it
        locks onto one."""
        raw = self._native.getopt(_jalt.MC_OPT_SENDER_STATS, 56 * self.max_senders)
        out = []
        for at in range(0, len(raw) - 55, 56):
            family, port, stream, _, addr, scope, packets, messages, lost, stale, silent, nbytes = \
                struct.unpack_from("=H2sHH16sIIIIIIQ", raw, at)
            p = int.from_bytes(port, "big")
            if family == _jalt.AF_INET6:
                address: Address = (_socket.inet_ntop(_socket.AF_INET6, addr), p, 0, scope)
            else:
                address = (_socket.inet_ntop(_socket.AF_INET, addr[:4]), p)
            out.append(SenderStatistics(address, stream, packets, messages, lost, stale, silent, nbytes))
        return out

    def statistics(self, reset: bool = False) -> Statistics:
        """The process-wide counters; reset=True zeroes them after reading."""
        raw = self._native.getopt(_jalt.MC_OPT_STATISTICS, 84)
        stats = Statistics(*struct.unpack("=21I", raw))
        if reset:
            self._native.setopt(_jalt.MC_OPT_STATISTICS, b"\0" * 84)
        return stats

    def security_statistics(self, reset: bool = False) -> SecurityStatistics:
        """This socket's secure-mode counters; reset=True zeroes them."""
        raw = self._native.getopt(_jalt.MC_OPT_SECURITY_STATS, 32)
        stats = SecurityStatistics(*struct.unpack("=8I", raw))
        if reset:
            self._native.setopt(_jalt.MC_OPT_SECURITY_STATS, b"\0" * 32)
        return stats


# Every option of the C header and what offers it here: an attribute or
# method of Socket, or why there is none. A test checks this table against
# the header, so an option cannot be forgotten.
_OPTIONS = {
    "MC_OPT_MULTICAST_TTL": "ttl",
    "MC_OPT_MTU": "mtu",
    "MC_OPT_RATE": "rate",
    "MC_OPT_DATA_SIZE": "k",
    "MC_OPT_FEC_SIZE": "m",
    "MC_OPT_RESERVED5": None,  # accepted by the library, no effect
    "MC_OPT_RESERVED6": None,
    "MC_OPT_RESERVED7": None,
    "MC_OPT_STATISTICS": "statistics",
    "MC_OPT_RCVBUF": "rcvbuf",
    "MC_OPT_SNDBUF": "sndbuf",
    "MC_OPT_SENDER_TIMEOUT": "sender_timeout",
    "MC_OPT_LOCKED_SENDER": "locked_sender",
    "MC_OPT_STREAM_ID": "stream_id",
    "MC_OPT_GROUP_KEY": "key",
    "MC_OPT_SECURITY": "security",
    "MC_OPT_SECURITY_STATS": "security_statistics",
    "MC_OPT_KERNEL_DROPS": "kernel_drops",
    "MC_OPT_UNFIT_PACKETS": "unfit_packets",
    "MC_OPT_RECV_TIMEOUT": "timeout",
    "MC_OPT_THREAD_ERROR": None,  # read by every failing call: Error.errno is the thread's own
    "MC_OPT_MAX_SENDERS": "max_senders",
    "MC_OPT_SEND_BATCH": "send_batch",
    "MC_OPT_SENDER_STATS": "sender_statistics",
    "MC_OPT_REFUSED_SENDERS": "refused_senders",
}


def _local(group: Tuple[str, int, int], bind: Any, interface: Optional[str],
           port: int) -> Tuple[str, int, int]:
    if bind is not None and interface is not None:
        raise ValueError("bind and interface exclude each other")
    family = _family(group[0])
    if interface is not None:
        host, scope = _jalt.interface_address(interface, family)
        return host, port, scope
    if bind is None:
        if family == _jalt.AF_INET6:
            raise ValueError("an IPv6 group needs bind= or interface= "
                             "(IPv6 multicast does not loop back)")
        return "127.0.0.1", port, 0
    if isinstance(bind, str):
        host, scope = _split_host(bind)
    else:
        host, port, scope = _addr(bind, "bind")
    if _family(host) != family:
        raise ValueError("bind address %r is not of the group's family" % (host,))
    return host, port, scope


def _geometry(s: Socket, k: Optional[int], m: Optional[int]) -> None:
    # k + m stays at most 255 after each step: the one that shrinks goes first.
    if k is not None and m is not None and k + s.m > 255:
        s.m = m
        s.k = k
        return
    _apply(s, k=k, m=m)


def _apply(s: Socket, **options: Any) -> None:
    for name, value in options.items():
        if value is not None:
            setattr(s, name, value)


def sender(type: int, group: Address, bind: Any = None, *, interface: Optional[str] = None,
           k: Optional[int] = None, m: Optional[int] = None, rate: Optional[int] = None,
           ttl: Optional[int] = 0, mtu: Optional[int] = None, key: Optional[bytes] = None,
           security: Optional[int] = None) -> Socket:
    """A socket that sends to ``group``.

    bind: the local interface address (text, or a (host, port) tuple) to
    send from, 127.0.0.1 by default for an IPv4 group; or interface=: the
    name of an interface whose address to use. k, m (JALT_LR), rate (bytes
    per second; None: unpaced), ttl (0: the host only), mtu, key and
    security set the options of the same names once it is connected.
    On failure nothing stays open.
    """
    g = _addr(group, "group")
    local = _local(g, bind, interface, 0)
    s = Socket(type)
    try:
        s.bind(local[:2] + (0, local[2]) if local[2] else local[:2])
        s.connect(group)
        _geometry(s, k, m)
        _apply(s, mtu=mtu, ttl=ttl, rate=rate, key=key, security=security)
    except BaseException:
        s.close()
        raise
    return s


def receiver(type: int, group: Address, bind: Any = None, *, interface: Optional[str] = None,
             k: Optional[int] = None, m: Optional[int] = None, rcvbuf: Optional[int] = 8 << 20,
             sender_timeout: Optional[float] = None, key: Optional[bytes] = None,
             security: Optional[int] = None, timeout: Optional[float] = None) -> Socket:
    """A socket that receives from ``group``.

    bind: the local interface address to receive on (or the group address),
    127.0.0.1 by default for an IPv4 group; or interface=: an interface's
    name. timeout: the seconds recv waits by default (None: for ever).
    rcvbuf: the UDP receive buffer asked for, 8 MiB by default so that a
    burst of an unpaced sender fits (the kernel may grant less:
    net.core.rmem_max; None keeps the system's default).
    The other arguments set the options of the same names once it has
    joined (options take effect on a bound and connected or joined socket). On failure
    nothing stays open.
    """
    g = _addr(group, "group")
    local = _local(g, bind, interface, g[1])
    s = Socket(type)
    try:
        s.timeout = timeout
        s.bind(local[:2] + (0, local[2]) if local[2] else local[:2])
        s.join(group)
        _geometry(s, k, m)
        _apply(s, rcvbuf=rcvbuf, sender_timeout=sender_timeout, key=key, security=security)
    except BaseException:
        s.close()
        raise
    return s
