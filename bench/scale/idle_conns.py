#!/usr/bin/env python3
"""Opens N keep-alive connections to a server, sends one request on each and reads its answer,
then holds them idle while the caller measures the server's memory. Prints "ready N" when all
are open and idle; exits (closing them all) when its standard input closes.

Usage: idle_conns.py HOST PORT PATH N
"""
import selectors
import socket
import sys


def main():
    host, port, path, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    conns = []
    pending = {}
    for i in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.connect((host, port))
        s.sendall(request)
        s.setblocking(False)
        conns.append(s)
        pending[s] = b""
        sel.register(s, selectors.EVENT_READ)
        # Keep the number of answers in flight small, so the server never holds many at once.
        while len(pending) > 256:
            drain(sel, pending, 5.0)
    while pending:
        if not drain(sel, pending, 10.0):
            print(f"stalled with {len(pending)} answers missing", file=sys.stderr)
            return 1
    print(f"ready {len(conns)}", flush=True)
    sys.stdin.read()
    for s in conns:
        s.close()
    return 0


def drain(sel, pending, timeout):
    events = sel.select(timeout)
    for key, _ in events:
        s = key.fileobj
        data = s.recv(65536)
        if not data:
            raise SystemExit("connection closed by the server")
        pending[s] += data
        head, sep, rest = pending[s].partition(b"\r\n\r\n")
        if not sep:
            continue
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        if len(rest) >= length:
            sel.unregister(s)
            del pending[s]
    return bool(events)


if __name__ == "__main__":
    sys.exit(main())
