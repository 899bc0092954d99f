"""The Python package end to end: both socket types, loss through the relay,
options and their refusals, buffers, time-outs, threads, asyncio, the secure
mode, IPv6 and an installed copy."""
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import tracemalloc

import pytest

import jalt
from conftest import check, payload

KEY = bytes(range(32))


@pytest.mark.parametrize("kind", [jalt.UR, jalt.LR], ids=["UR", "LR"])
def test_messages_arrive_whole_and_in_order(pair, kind):
    rx, tx = pair(kind)
    # A JALT_UR receive delivers what one packet carries; a JALT_LR one a block.
    sizes = [12, 100, 4076] + ([16304] if kind == jalt.LR else [])
    for i, size in enumerate(sizes):
        assert tx.send(payload(i, size)) == size
    got = [rx.recv() for _ in sizes]
    assert [check(m) for m in got] == list(range(len(sizes)))
    st = rx.statistics()
    assert st.proto_data_received >= len(sizes)
    assert st.bad_checksum == 0
    assert rx.locked_sender[0] == "127.0.0.1"
    assert isinstance(rx.stream_id, int)


def test_batched_messages_all_arrive_in_order(pair):
    rx, tx = pair(jalt.UR)
    assert tx.send_batch == 0
    tx.send_batch = 2000
    assert tx.send_batch == 2000
    for i in range(20):
        assert tx.send(payload(i, 300)) == 300
    assert [check(rx.recv()) for _ in range(20)] == list(range(20))


@pytest.mark.parametrize("kind", [jalt.UR, jalt.LR], ids=["UR", "LR"])
def test_several_senders_each_named_and_listed(port, kind):
    group = ("239.5.1.2", port)
    with jalt.receiver(kind, group, timeout=5.0) as rx:
        assert rx.max_senders == 1
        with pytest.raises(jalt.Error):
            rx.max_senders = 0
        rx.max_senders = 3
        senders = [jalt.sender(kind, group) for _ in range(3)]
        try:
            for i, tx in enumerate(senders):
                for j in range(5):
                    tx.send(payload(100 * i + j, 200))
            by_sender = {}
            for _ in range(15):
                message, address, stream = rx.recvfrom()
                assert address[0] == "127.0.0.1"
                by_sender.setdefault((address[1], stream), []).append(check(message))
            # Each sender's messages, in its own order, none of another's.
            assert sorted(by_sender.values()) == [[100 * i + j for j in range(5)] for i in range(3)]
            listed = rx.sender_statistics()
            assert sorted((s.address[1], s.stream_id) for s in listed) == sorted(by_sender)
            assert [s.messages for s in listed] == [5, 5, 5]
            assert rx.refused_senders == 0
        finally:
            for tx in senders:
                tx.close()


def test_loss_through_the_relay_is_repaired(port):
    relay_bin = os.environ.get("JALT_RELAY")
    if not relay_bin:
        pytest.skip("JALT_RELAY names no relay")
    count = 400
    with jalt.receiver(jalt.LR, ("239.5.2.2", port), timeout=3.0) as rx:
        relay = subprocess.Popen(
            [relay_bin, "--loss", "0.1", "--seed", "11", "--idle", "3",
             "--from", "239.5.2.1:%d" % port, "--to", "239.5.2.2:%d" % port],
            stderr=subprocess.PIPE)
        try:
            time.sleep(0.5)  # the relay joins its group
            with jalt.sender(jalt.LR, ("239.5.2.1", port), rate=2_000_000) as tx:
                for i in range(count):
                    tx.send(payload(i, 1000))
            seen = set()
            for msg in rx:  # ends when a receive times out
                index = check(msg)
                assert index is not None, "a damaged message was delivered"
                seen.add(index)
            st = rx.statistics()
        finally:
            relay.terminate()
            relay.wait(timeout=10)
    # 10 % loss: a block of 7 is lost about 0.3 % of the time.
    assert len(seen) >= count * 0.97
    assert st.proto_data_corrected > 0, "repairs are counted"


# (what, attribute, value, error name): each refusal of the C library arrives
# as a jalt.Error with its code and name.
REFUSALS = [
    ("mtu above 4096", "mtu", 4097, "WSAEFAULT"),
    ("mtu leaves no payload", "mtu", 20, "WSAEFAULT"),
    ("mtu not 16 bits", "mtu", 70000, "WSAEFAULT"),
    ("rate negative", "rate", -1, "WSAEFAULT"),
    ("rate zero", "rate", 0, "WSAEFAULT"),
    ("k zero", "k", 0, "WSAEFAULT"),
    ("k + m above 255", "m", 252, "WSAEFAULT"),
    ("security mode 3", "security", 3, "WSAEFAULT"),
    ("key of 31 bytes", "key", b"k" * 31, "WSAEFAULT"),
    ("sender time-out negative", "sender_timeout", -1, "WSAEFAULT"),
]


@pytest.mark.parametrize("what,attr,value,name", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_option_refusals_are_jalt_errors(port, what, attr, value, name):
    with jalt.sender(jalt.LR, ("239.5.3.1", port)) as s:
        before = getattr(s, attr) if attr != "key" else None
        with pytest.raises(jalt.Error) as e:
            setattr(s, attr, value)
        assert e.value.name == name, what
        assert e.value.errno == getattr(jalt._jalt, name)
        assert isinstance(e.value, OSError)
        if attr != "key":
            assert getattr(s, attr) == before, "a refused value changes nothing"


def test_options_read_back_and_the_key_never_does(port):
    with jalt.sender(jalt.LR, ("239.5.3.2", port), k=200, m=55, rate=1_000_000, ttl=0,
                     mtu=1500) as s:
        assert (s.k, s.m, s.mtu, s.rate, s.ttl) == (200, 55, 1500, 1_000_000, 0)
        s.security = 2
        s.key = KEY
        assert s.security == 2
        with pytest.raises(AttributeError):
            s.key
        s.key = None  # removes it
    with jalt.receiver(jalt.UR, ("239.5.3.2", port), rcvbuf=1 << 20, sender_timeout=0.25) as r:
        assert r.sender_timeout == 0.25
        assert r.rcvbuf >= 1 << 20
        assert r.locked_sender is None
        with pytest.raises(jalt.Error) as e:
            r.stream_id  # nobody locked yet
        assert e.value.name == "WSAEINVAL"


def test_bad_arguments_are_refused_before_any_socket(port):
    with pytest.raises(jalt.Error) as e:
        jalt.Socket(7)
    assert e.value.name == "WSAEPROTOTYPE"
    with pytest.raises(ValueError):
        jalt.sender(jalt.LR, ("239.5.3.3", 70000))
    with pytest.raises(ValueError):
        jalt.sender(jalt.LR, ("not-an-address", port))
    with pytest.raises(ValueError):
        jalt.receiver(jalt.LR, ("ff15::1", port))  # IPv6 needs bind= or interface=
    with pytest.raises(TypeError):
        jalt.sender(jalt.LR, "239.5.3.3:9000")
    with pytest.raises(jalt.Error) as e:
        jalt.sender(jalt.LR, ("239.5.3.3", port), bind="10.255.255.1")  # not this host's
    assert isinstance(e.value, OSError)


def test_send_takes_a_memoryview_without_a_copy(pair):
    rx, tx = pair(jalt.LR)
    big = bytearray(payload(3, 16000) + b"tail")
    view = memoryview(big)[:16000]
    tracemalloc.start()
    try:
        tx.send(view)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 8000, "send copied the message (%d bytes traced)" % peak
    assert check(rx.recv()) == 3
    with pytest.raises(jalt.Error) as e:
        tx.send(bytes(65536))
    assert e.value.name == "WSAEMSGSIZE"


def test_recv_into_a_short_buffer_discards_the_rest(pair):
    rx, tx = pair(jalt.LR)
    tx.send(b"a" * 1000)
    tx.send(payload(1, 500))
    buf = bytearray(10)
    assert rx.recv_into(buf) == 10
    assert buf == b"a" * 10
    view = memoryview(bytearray(2000))
    n = rx.recv_into(view)
    assert check(bytes(view[:n])) == 1, "the next message arrives whole"


def test_a_timed_out_receive_consumes_nothing(pair):
    rx, tx = pair(jalt.UR)
    t0 = time.monotonic()
    with pytest.raises(jalt.Timeout) as e:
        rx.recv_into(bytearray(10), timeout=0.1)
    assert isinstance(e.value, TimeoutError)
    assert e.value.name == "WSAETIMEDOUT"
    assert time.monotonic() - t0 < 3
    tx.send(payload(5, 1000))
    assert check(rx.recv(timeout=2.0)) == 5, "the next message arrives whole"
    with pytest.raises(ValueError):
        rx.recv(timeout=-1)


def test_close_from_another_thread_ends_a_blocked_receive(pair):
    rx, _ = pair(jalt.LR)
    rx.timeout = None
    outcome = []

    def receive():
        try:
            rx.recv()
            outcome.append("message")
        except jalt.Error as e:
            outcome.append(e.name)

    t = threading.Thread(target=receive)
    t.start()
    time.sleep(0.2)
    rx.close()
    t.join(timeout=5)
    assert not t.is_alive(), "the receive did not end"
    assert outcome == ["WSAEINTR"]
    assert rx.closed and rx.fileno() == -1
    with pytest.raises(jalt.Error) as e:
        rx.recv(timeout=0.1)
    assert e.value.name == "WSAENOTSOCK"
    assert list(rx) == [], "iteration over a closed socket ends"


def test_blocking_calls_release_the_interpreter_lock(pair):
    rx, tx = pair(jalt.LR)
    rx.timeout = None
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    receiver = threading.Thread(target=lambda: ticks.append(rx.recv()))
    counter.start()
    receiver.start()
    time.sleep(0.3)
    progressed = len(ticks)
    tx.send(b"wake")
    receiver.join(timeout=5)
    stop.set()
    counter.join()
    assert progressed > 20, "another thread could not run while one was blocked"
    assert ticks[-1] == b"wake" or b"wake" in ticks


def test_asyncio_receive_keeps_the_loop_free_and_a_cancel_loses_nothing(pair):
    rx, tx = pair(jalt.LR)

    async def main():
        beats = 0

        async def heartbeat():
            nonlocal beats
            while True:
                beats += 1
                await asyncio.sleep(0.01)

        hb = asyncio.create_task(heartbeat())
        waiting = asyncio.create_task(rx.recv_async())
        await asyncio.sleep(0.3)
        assert beats > 10, "the loop was blocked"
        tx.send(payload(1, 100))
        assert check(await asyncio.wait_for(waiting, 5)) == 1
        # A wait cancelled while a message arrives leaves it for the next.
        cancelled = asyncio.create_task(rx.recv_async())
        await asyncio.sleep(0.05)
        tx.send(payload(2, 100))
        cancelled.cancel()
        with pytest.raises(asyncio.CancelledError):
            await cancelled
        await asyncio.sleep(0.3)
        assert check(await rx.recv_async(timeout=2)) == 2
        with pytest.raises(jalt.Timeout):
            await rx.recv_async(timeout=0.2)
        hb.cancel()

    asyncio.run(main())


@pytest.mark.parametrize("mode", [1, 2], ids=["authenticate", "encrypt"])
def test_secure_mode_delivers_to_the_key_holder_only(pair, port, mode):
    rx, tx = pair(jalt.LR, key=KEY, security=mode)
    with jalt.receiver(jalt.LR, ("239.5.1.1", port), key=bytes(32), security=mode,
                       timeout=0.5) as wrong:
        for i in range(5):
            tx.send(payload(i, 3000))
        assert [check(rx.recv()) for _ in range(5)] == list(range(5))
        with pytest.raises(jalt.Timeout):
            wrong.recv()
        assert wrong.security_statistics().rejected_tag > 0
    with jalt.receiver(jalt.LR, ("239.5.1.1", port), timeout=0.3) as plain:
        tx.send(payload(9, 3000))
        with pytest.raises(jalt.Timeout):
            plain.recv()
        assert plain.security_statistics().other_mode > 0, "secured packets seen without the mode"
    assert rx.security_statistics().accepted >= 5 * 4
    assert tx.security_statistics().sent >= 5 * 7


IPV6_SCRIPT = textwrap.dedent("""
    import sys, time, jalt
    for _ in range(100):  # the addresses take a bind once the links are up
        try:
            rx = jalt.receiver(jalt.LR, ("ff15::16:1", 9300), bind="fd00:16::2", timeout=3)
            tx = jalt.sender(jalt.LR, ("ff15::16:1", 9300), bind="fd00:16::1", ttl=1)
            break
        except jalt.Error:
            time.sleep(0.05)
    else:
        sys.exit("the veth pair never took a bind")
    tx.send(b"over ipv6")
    assert rx.recv() == b"over ipv6"
    assert rx.locked_sender[0] == "fd00:16::1"
    link = jalt.receiver(jalt.UR, ("ff12::16:2", 9301), interface="jpy6b", timeout=3)
    tx2 = jalt.sender(jalt.UR, ("ff12::16:2", 9301), interface="jpy6a", ttl=1)
    tx2.send(b"link-local")
    assert link.recv() == b"link-local"
    print("ipv6 ok")
""")


def test_ipv6_over_a_veth_pair():
    if shutil.which("unshare") is None or shutil.which("ip") is None:
        pytest.skip("no unshare or ip")
    setup = ("ip link set lo up && ip link add jpy6a type veth peer name jpy6b && "
             "ip link set jpy6a up && ip link set jpy6b up && "
             "ip -6 addr add fd00:16::1/64 dev jpy6a nodad && "
             "ip -6 addr add fd00:16::2/64 dev jpy6b nodad && exec \"$@\"")
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("cannot make a network namespace")
    r = subprocess.run(["unshare", "-n", "sh", "-c", setup, "sh", sys.executable, "-c",
                        IPV6_SCRIPT], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "ipv6 ok" in r.stdout


@pytest.mark.no_net
def test_installs_into_a_fresh_virtual_environment(tmp_path):
    source = os.environ.get("JALT_SOURCE_DIR")
    lib = os.environ.get("JALT_BUILD_LIB")
    if not source or not lib:
        pytest.skip("JALT_SOURCE_DIR and JALT_BUILD_LIB name no tree")
    copy = tmp_path / "python"
    shutil.copytree(os.path.join(source, "python"), copy,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__", "tests"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, timeout=120)
    env = dict(os.environ, JALT_INCLUDE_DIR=os.path.join(source, "include"),
               JALT_LIBRARY_DIR=lib)
    env.pop("PYTHONPATH", None)
    r = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-index",
                        "--quiet", str(copy)], env=env, capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    r = subprocess.run([str(venv / "bin" / "python"), "-c",
                        "import jalt, os; print(jalt.version(), os.path.dirname(jalt.__file__))"],
                       env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("JALT V2.04 ") and str(venv) in r.stdout
    r = subprocess.run([str(venv / "bin" / "python"), "-c", "help(__import__('jalt').sender)"],
                       env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=60)
    assert "A socket that sends to" in r.stdout


@pytest.mark.no_net
def test_type_stubs_describe_the_api(tmp_path):
    try:
        import mypy.api
    except ImportError:
        pytest.skip("mypy is not installed")
    example = tmp_path / "example.py"
    example.write_text(textwrap.dedent("""
        import jalt
        def main() -> int:
            rx: jalt.Socket = jalt.receiver(jalt.LR, ("239.1.2.3", 9000), bind="127.0.0.1")
            data: bytes = rx.recv(timeout=1.0)
            n: int = rx.recv_into(bytearray(10))
            st: jalt.Statistics = rx.statistics()
            return n + len(data) + st.data_sent + rx.mtu
        def wrong() -> None:
            jalt.sender(jalt.LR, ("239.1.2.3", 9000)).send(5)
    """))
    os.environ["MYPYPATH"] = os.path.dirname(os.path.dirname(jalt.__file__))
    try:
        out, _, status = mypy.api.run(["--strict", "--no-incremental",
                                       "--cache-dir", str(tmp_path / "cache"), str(example)])
    finally:
        del os.environ["MYPYPATH"]
    assert status == 1, out
    assert out.count("error:") == 1 and 'Argument 1 to "send"' in out, out


# The examples of docs/python.md, as printed there, and what each prints.
DOC_OUTPUT = [["b'hello, group'"], ["True"], ["b'for key holders only'"],
              ["b'while the loop runs'"]]


def test_the_documented_examples_run_as_written():
    source = os.environ.get("JALT_SOURCE_DIR")
    if not source:
        pytest.skip("JALT_SOURCE_DIR names no tree")
    text = open(os.path.join(source, "docs", "python.md")).read()
    blocks = [b.split("```", 1)[0] for b in text.split("```python\n")[1:]]
    assert len(blocks) == len(DOC_OUTPUT)
    for code, expected in zip(blocks, DOC_OUTPUT):
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, code + r.stderr
        lines = r.stdout.splitlines()
        assert lines[0] == expected[0], code + r.stdout


@pytest.mark.no_net
def test_every_option_of_the_c_header_is_offered():
    source = os.environ.get("JALT_SOURCE_DIR")
    if not source:
        pytest.skip("JALT_SOURCE_DIR names no tree")
    import re
    header = open(os.path.join(source, "include", "jalt.h")).read()
    options = set(re.findall(r"^#define (MC_OPT_[A-Z0-9_]+) ", header, re.M))
    assert options, "no options found in jalt.h"
    missing = sorted(options - set(jalt._OPTIONS))
    assert not missing, "options of jalt.h the Python package does not offer: %s" % missing
    stale = sorted(set(jalt._OPTIONS) - options)
    assert not stale, "options the package lists but jalt.h lacks: %s" % stale
    for option, attribute in jalt._OPTIONS.items():
        if attribute is not None:
            assert hasattr(jalt.Socket, attribute), (option, attribute)
