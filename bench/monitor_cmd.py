#!/usr/bin/env python3
"""Prints the last EVAL/EVALSHA command of a Redis MONITOR capture, each argument followed by
a NUL byte, so that bench/run can replay exactly what the server sends. The limiter's third
argument, the number of requests one call counts, is set to 1: the replay stands for one
request per command."""
import sys

ESC = {"n": b"\n", "r": b"\r", "t": b"\t", "a": b"\a", "b": b"\b", '"': b'"', "\\": b"\\"}


def args_of(line):
    # MONITOR: <time> [<db> <client>] "arg" "arg" ...; arguments quoted with C-like escapes.
    start = line.find("] ")
    if start < 0:
        return None
    s, i, out = line[start + 2:], 0, []
    while i < len(s):
        if s[i] != '"':
            i += 1
            continue
        i += 1
        buf = bytearray()
        while i < len(s) and s[i] != '"':
            if s[i] == "\\" and i + 1 < len(s):
                c = s[i + 1]
                if c == "x" and i + 3 < len(s):
                    buf += bytes([int(s[i + 2:i + 4], 16)])
                    i += 4
                    continue
                buf += ESC.get(c, c.encode())
                i += 2
                continue
            buf += s[i].encode()
            i += 1
        out.append(bytes(buf))
        i += 1
    return out


def main():
    found = None
    with open(sys.argv[1], encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            a = args_of(line.rstrip("\n"))
            if a and a[0].upper() in (b"EVAL", b"EVALSHA"):
                found = a
    if found:
        keys = int(found[2]) if len(found) > 2 and found[2].isdigit() else -1
        if keys >= 0 and len(found) == 3 + keys + 3:
            found[-1] = b"1"
        sys.stdout.buffer.write(b"".join(x + b"\0" for x in found))


if __name__ == "__main__":
    main()
