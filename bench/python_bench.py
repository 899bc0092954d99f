#!/usr/bin/python3
"""Goodput of the Python package beside the C tools, JALT_LR (4, 3), messages
of 16,304 bytes (one full block each) over loopback, unpaced.

Each round runs a receiver and a sender as two processes: jalt-recv and
jalt-send (a file sent --repeat times) for C, this script's own --receive and
--send modes for Python.
Goodput is the bytes delivered over the sender's wall time, from its first
send to its last. Run it inside a private network namespace with multicast
routed to lo (scripts/bench.sh does); PYTHONPATH must find the package.

    python_bench.py --tools build/tools [--count 20000] [--rounds 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

SIZE = 16304


def py_send(group, port, count):
    import jalt
    data = bytes(SIZE)
    with jalt.sender(jalt.LR, (group, port)) as tx:
        t0 = time.monotonic()
        for _ in range(count):
            tx.send(data)
        elapsed = time.monotonic() - t0
    print(json.dumps({"elapsed": elapsed}))


def py_receive(group, port, count):
    import jalt
    got = 0
    buf = bytearray(65536)
    with jalt.receiver(jalt.LR, (group, port), rcvbuf=32 << 20, timeout=10) as rx:
        print("ready", flush=True)
        try:
            while got < count:
                rx.recv_into(buf, timeout=1.0)
                got += 1
        except jalt.Timeout:
            pass
    print(json.dumps({"messages": got}))


def run_pair(recv_cmd, send_cmd, parse_recv, parse_send):
    rx = subprocess.Popen(recv_cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)  # joined
    t0 = time.monotonic()
    tx = subprocess.run(send_cmd, capture_output=True, text=True, timeout=300)
    wall = time.monotonic() - t0
    out, err = rx.communicate(timeout=60)
    return parse_recv(out, err), parse_send(tx.stdout, tx.stderr, wall)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tools", help="folder of jalt-send and jalt-recv")
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--send", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--receive", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, default=9700)
    ap.add_argument("--document", help="markdown file whose python-bench section to rewrite")
    a = ap.parse_args()
    group = "239.9.7.1"
    if a.send:
        return py_send(group, a.port, a.count)
    if a.receive:
        return py_receive(group, a.port, a.count)

    def c_recv_parse(out, err):
        finals = [json.loads(l) for l in (out + err).splitlines() if l.startswith("{")]
        return finals[-1]["messages"] if finals else 0

    def c_send_parse(out, err, wall):
        return wall

    def py_recv_parse(out, err):
        return json.loads(out.splitlines()[-1])["messages"]

    def py_send_parse(out, err, wall):
        return json.loads(out.splitlines()[-1])["elapsed"]

    # jalt-send sends a file of 200 messages again and again (--repeat), the
    # tool's own path for data it does not make up; the Python sender sends
    # one buffer, both with no per-message work beyond the send.
    import tempfile
    blob = os.path.join(tempfile.mkdtemp(), "blob")
    with open(blob, "wb") as f:
        f.write(os.urandom(200 * SIZE))
    repeat = max(1, a.count // 200)
    a.count = repeat * 200
    results = {"C tools": [], "Python": []}
    for r in range(a.rounds):
        port = a.port + r
        c = run_pair([os.path.join(a.tools, "jalt-recv"), "--discard", "--json",
                      "--count", str(a.count), "--timeout", "2", "--rcvbuf", str(32 << 20),
                      "%s:%d" % (group, port)],
                     [os.path.join(a.tools, "jalt-send"), "--rate", "0", "--repeat", str(repeat), "--size",
                      str(SIZE), "--quiet", "%s:%d" % (group, port), blob],
                     c_recv_parse, c_send_parse)
        results["C tools"].append(c)
        me = [sys.executable, os.path.abspath(__file__), "--count", str(a.count), "--port",
              str(port + 100)]
        p = run_pair(me + ["--receive"], me + ["--send"], py_recv_parse, py_send_parse)
        results["Python"].append(p)

    lines = ["JALT_LR (4, 3), %d messages of %d bytes, %d rounds (medians)" % (
        a.count, SIZE, a.rounds), "", "| sender and receiver | goodput MB/s | delivered |",
        "| --- | ---: | ---: |"]
    medians = {}
    for name, runs in results.items():
        rates = [n * SIZE / t / 1e6 for n, t in runs]
        medians[name] = statistics.median(rates)
        delivered = statistics.median(n / a.count for n, _ in runs)
        lines.append("| %s | %.1f | %.1f %% |" % (name, medians[name], 100 * delivered))
    lines += ["", "Python / C tools: **%.2f** (target: 0.8 or more)" % (
        medians["Python"] / medians["C tools"])]
    print("\n".join(lines))
    if a.document:
        begin, end = "<!-- python-bench: begin -->", "<!-- python-bench: end -->"
        text = open(a.document).read()
        section = begin + "\n" + "\n".join(lines) + "\n" + end
        if begin in text:
            text = text[:text.index(begin)] + section + text[text.index(end) + len(end):]
        else:
            text = text.rstrip("\n") + "\n\n## Python\n\nWritten by `bench/python_bench.py` " \
                "(the Python package's sender and receiver beside jalt-send and jalt-recv, " \
                "two processes each, over loopback):\n\n" + section + "\n"
        with open(a.document, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
