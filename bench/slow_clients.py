#!/usr/bin/env python3
"""Slow or idle clients of velmora-serve, for bench/serve_load.

    slow_clients.py trickle|idle HOST PORT ADDRESSES PER_ADDRESS SECONDS

Opens PER_ADDRESS connections from each of ADDRESSES loopback addresses
(127.0.0.2 on), prints "ready N" once N are open, and ends by itself after
SECONDS (or at SIGTERM). trickle: each connection sends
the start of a request head and then one more header byte a second; one the
server closes is opened again, so that as many stay open. idle: the
connections send nothing. At the end it prints "reopened N".
"""
import resource
import socket
import sys
import time

HEAD = b"GET /healthz HTTP/1.1\r\nHost: x\r\n"


def connect(source, host, port, head):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.connect((host, port))
    if head:
        s.sendall(head)
    s.setblocking(False)
    return s


def main():
    mode, host, port, addresses, per_address, seconds = sys.argv[1:7]
    port, addresses, per_address, seconds = int(port), int(addresses), int(per_address), float(seconds)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    head = HEAD if mode == "trickle" else b""
    sources = [f"127.0.{(i + 2) // 256}.{(i + 2) % 256}" for i in range(addresses)]
    conns = {}
    for source in sources:
        for _ in range(per_address):
            s = connect(source, host, port, head)
            conns[s] = source
    print(f"ready {len(conns)}", flush=True)
    reopened = 0
    end = time.monotonic() + seconds
    next_byte = time.monotonic() + 1
    while time.monotonic() < end:
        time.sleep(max(0.0, min(next_byte, end) - time.monotonic()))
        next_byte += 1
        if mode != "trickle":
            continue
        for s, source in list(conns.items()):
            try:
                if s.recv(4096, socket.MSG_DONTWAIT) == b"":
                    raise ConnectionError
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                del conns[s]
                conns[connect(source, host, port, head)] = source
                reopened += 1
                continue
            try:
                s.send(b"X")
            except OSError:
                pass
    for s in conns:
        s.close()
    print(f"reopened {reopened}", flush=True)


if __name__ == "__main__":
    main()
