import array
import mmap
from typing import Any, Iterator, NamedTuple, Optional, Tuple, Union

Address = Union[Tuple[str, int], Tuple[str, int, int, int]]
Buffer = Union[bytes, bytearray, memoryview, array.array[Any], mmap.mmap]

UR: int
LR: int
__version__: str

class Error(OSError):
    name: str
    call: str
    def __init__(self, code: int, call: str = ...) -> None: ...

class Timeout(Error, TimeoutError): ...

class Statistics(NamedTuple):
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
    sent: int
    accepted: int
    rejected: int
    rejected_unsecured: int
    rejected_tag: int
    rejected_session: int
    rejected_replay: int
    other_mode: int

def version() -> str: ...

class Socket:
    def __init__(self, type: int) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def fileno(self) -> int: ...
    @property
    def type(self) -> int: ...
    def __enter__(self) -> Socket: ...
    def __exit__(self, *exc: Any) -> None: ...
    def bind(self, address: Address) -> None: ...
    def connect(self, group: Address) -> None: ...
    def join(self, group: Address) -> None: ...
    def leave(self, group: Optional[Address] = ...) -> None: ...
    @property
    def locked_sender(self) -> Optional[Address]: ...
    def send(self, data: Buffer) -> int: ...
    def recv_into(self, buffer: Buffer, timeout: Optional[float] = ...) -> int: ...
    def recv(self, timeout: Optional[float] = ..., bufsize: int = ...) -> bytes: ...
    async def recv_async(self, timeout: Optional[float] = ...) -> bytes: ...
    def __iter__(self) -> Iterator[bytes]: ...
    timeout: Optional[float]
    mtu: int
    rate: Optional[int]
    k: int
    m: int
    ttl: int
    rcvbuf: int
    sndbuf: int
    sender_timeout: float
    security: int
    @property
    def key(self) -> bytes: ...
    @key.setter
    def key(self, key: Optional[bytes]) -> None: ...
    @property
    def stream_id(self) -> int: ...
    @property
    def kernel_drops(self) -> int: ...
    @property
    def unfit_packets(self) -> int: ...
    def statistics(self, reset: bool = ...) -> Statistics: ...
    def security_statistics(self, reset: bool = ...) -> SecurityStatistics: ...

def sender(type: int, group: Address, bind: Union[str, Address, None] = ..., *,
           interface: Optional[str] = ..., k: Optional[int] = ..., m: Optional[int] = ...,
           rate: Optional[int] = ..., ttl: Optional[int] = ..., mtu: Optional[int] = ...,
           key: Optional[bytes] = ..., security: Optional[int] = ...) -> Socket: ...

def receiver(type: int, group: Address, bind: Union[str, Address, None] = ..., *,
             interface: Optional[str] = ..., k: Optional[int] = ..., m: Optional[int] = ...,
             rcvbuf: Optional[int] = ..., sender_timeout: Optional[float] = ...,
             key: Optional[bytes] = ..., security: Optional[int] = ...,
             timeout: Optional[float] = ...) -> Socket: ...
