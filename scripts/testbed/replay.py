#!/usr/bin/env python3
"""Sends the IPv4 packets of a capture (pcap, Ethernet frames) again as they
were, their source addresses included, through a raw socket; with --forge
each one a second time with one payload byte changed. Used by the test bed
from a host that never joined the group."""
import socket
import struct
import sys
import time


def frames(path):
    with open(path, "rb") as f:
        head = f.read(24)
        if len(head) < 24:
            return
        magic = struct.unpack("<I", head[:4])[0]
        endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
        while True:
            rec = f.read(16)
            if len(rec) < 16:
                return
            _, _, incl, _ = struct.unpack(endian + "IIII", rec)
            data = f.read(incl)
            if len(data) < incl:
                return
            yield data


def main():
    args = sys.argv[1:]
    forge = "--forge" in args
    args = [a for a in args if a != "--forge"]
    path, group = args[0], args[1]
    gap = float(args[2]) if len(args) > 2 else 0.0002
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sent = 0
    for fr in frames(path):
        if len(fr) < 14 + 28 or fr[12:14] != b"\x08\x00":
            continue
        ip = bytearray(fr[14:])
        copies = [bytes(ip)]
        if forge:
            bad = bytearray(ip)
            bad[-1] ^= 0x5A  # the last payload byte: the UDP checksum is left as it was
            bad[26:28] = b"\x00\x00"  # no UDP checksum, so the datagram reaches the library
            copies.append(bytes(bad))
        for c in copies:
            s.sendto(c, (group, 0))
            sent += 1
            time.sleep(gap)
    print(sent)


if __name__ == "__main__":
    main()
