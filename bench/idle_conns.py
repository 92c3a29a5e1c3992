#!/usr/bin/env python3
"""Opens N keep-alive connections to 127.0.0.1:PORT, sends one GET on each, reads the answer,
then holds them idle. Prints "ready N" when all are idle; exits on SIGTERM/SIGINT or after
--hold seconds, whichever comes first."""
import argparse
import resource
import selectors
import signal
import socket
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("port", type=int)
    ap.add_argument("-n", type=int, default=10000)
    ap.add_argument("--path", default="/health")
    ap.add_argument("--hold", type=float, default=120.0)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.n + 64
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            sys.exit(f"open-file limit {hard} is below {want}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    stop = False

    def on_signal(*_):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    request = (f"GET {args.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               "Connection: keep-alive\r\n\r\n").encode()
    deadline = time.monotonic() + args.hold
    socks = []
    sel = selectors.DefaultSelector()
    pending = {}
    for _ in range(args.n):
        s = socket.create_connection(("127.0.0.1", args.port), timeout=30)
        s.sendall(request)
        s.setblocking(False)
        socks.append(s)
        pending[s.fileno()] = b""
        sel.register(s, selectors.EVENT_READ)
        # Drain answers as we go so the server never waits on a full socket buffer.
        drain(sel, pending, 0)
    while pending and time.monotonic() < deadline and not stop:
        drain(sel, pending, 0.5)
    if pending:
        sys.exit(f"{len(pending)} connections got no complete answer")
    for s in socks:
        sel.unregister(s)
    print(f"ready {len(socks)}", flush=True)
    while not stop and time.monotonic() < deadline:
        time.sleep(0.2)
    for s in socks:
        s.close()


def drain(sel, pending, timeout):
    for key, _ in sel.select(timeout=timeout):
        s = key.fileobj
        fd = s.fileno()
        if fd not in pending:
            continue
        try:
            data = s.recv(65536)
        except BlockingIOError:
            continue
        if not data:
            sys.exit("server closed a connection")
        buf = pending[fd] + data
        if complete(buf):
            del pending[fd]
        else:
            pending[fd] = buf


def complete(buf):
    head, sep, body = buf.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value.strip())
    return True


if __name__ == "__main__":
    main()
