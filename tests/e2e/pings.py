#!/usr/bin/env python3
"""Pings a host at a steady rate and tells which echoes came back, to measure a break.

  pings.py HOST [--rate N] [--seconds S]

Each reply is printed as it arrives, one JSON object a line: {"seq", "sent", "back"}
(milliseconds of the Unix clock). At the end (after S seconds, or at SIGTERM/SIGINT)
one last line sums up: {"sent", "received", "lost", "longestGapMs", "lostSeqs"}. An echo
counts as lost when no reply came by two seconds after the last one went out.

A raw ICMP socket that is never bound: the kernel picks the source address for every
echo, so an address that changes under a running tunnel is followed, unlike a ping that
fixes its source when it starts. Needs root (or CAP_NET_RAW).
"""
import json
import os
import select
import signal
import socket
import struct
import sys
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def echo(ident, seq):
    payload = b"quillory-ping" + struct.pack("!d", time.time())
    head = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    return struct.pack("!BBHHH", 8, 0, checksum(head + payload), ident, seq) + payload


def main():
    args = sys.argv[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    host = args[0]
    rate = 10.0
    seconds = 3600.0
    i = 1
    while i < len(args):
        if args[i] == "--rate":
            rate = float(args[i + 1])
        elif args[i] == "--seconds":
            seconds = float(args[i + 1])
        i += 2
    ident = os.getpid() & 0xFFFF
    sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    stop = {"now": False}
    signal.signal(signal.SIGTERM, lambda *_: stop.update(now=True))
    signal.signal(signal.SIGINT, lambda *_: stop.update(now=True))

    sent = {}   # seq -> ms
    back = {}   # seq -> ms
    start = time.monotonic()
    next_at = start
    seq = 0
    out = sys.stdout
    while not stop["now"] and time.monotonic() - start < seconds:
        now = time.monotonic()
        if now >= next_at:
            seq = (seq + 1) & 0xFFFF
            try:
                sock.sendto(echo(ident, seq), (host, 0))
            except OSError:
                pass  # no route just now: the echo is lost
            sent[seq] = int(time.time() * 1000)
            next_at += 1.0 / rate
            continue
        ready, _, _ = select.select([sock], [], [], max(0.0, next_at - now))
        if not ready:
            continue
        packet, _ = sock.recvfrom(2048)
        offset = (packet[0] & 0x0F) * 4
        kind, _, _, rid, rseq = struct.unpack("!BBHHH", packet[offset:offset + 8])
        if kind != 0 or rid != ident or rseq not in sent or rseq in back:
            continue
        back[rseq] = int(time.time() * 1000)
        out.write(json.dumps({"seq": rseq, "sent": sent[rseq], "back": back[rseq]}) + "\n")
        out.flush()

    # Replies to the last echoes may still be on their way.
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], deadline - time.monotonic())
        if not ready:
            break
        packet, _ = sock.recvfrom(2048)
        offset = (packet[0] & 0x0F) * 4
        kind, _, _, rid, rseq = struct.unpack("!BBHHH", packet[offset:offset + 8])
        if kind == 0 and rid == ident and rseq in sent and rseq not in back:
            back[rseq] = int(time.time() * 1000)
    lost = sorted(s for s in sent if s not in back)
    times = sorted(back.values())
    gap = max((b - a for a, b in zip(times, times[1:])), default=0)
    out.write(json.dumps({"sent": len(sent), "received": len(back), "lost": len(lost),
                          "longestGapMs": gap, "lostSeqs": lost[:200]}) + "\n")
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
