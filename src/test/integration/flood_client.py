#!/usr/bin/env python3
"""Many loopback connections to one port that each send a prefix and filler bytes and never
finish, while the resident memory of a process is sampled. Prints what it saw, one fact a line:

  peak_kib N        the largest resident size of --pid seen while the connections were open
  sent N            connections that sent all they were meant to
  closed N          connections the server closed (before or after they sent it all)
  status CODE N     HTTP answers seen, by status code

  flood_client.py --port P --count N --bytes B [--post PATH [--headers-only]] [--hold S]
                  [--pid PID] [--timeout S]

With --post each connection sends "POST PATH" announcing a body of B bytes and then all of it but
the last byte (or, with --headers-only, only the header block); otherwise B bytes of a line
without its newline. Once every connection has sent its share or was closed, the connections
stay open for --hold seconds, then all close. Loopback only; bounded by --timeout.
"""

import argparse
import errno
import selectors
import socket
import sys
import time

CHUNK = 65536


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Conn:
    def __init__(self, port, prefix, filler):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        err = self.sock.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            raise OSError(err, "connect failed")
        self.prefix = prefix
        self.left = filler  # filler bytes still to send after the prefix
        self.done = False
        self.closed = False
        self.answer = b""

    def want_write(self):
        return not self.closed and not self.done

    def write(self):
        try:
            if self.prefix:
                n = self.sock.send(self.prefix)
                self.prefix = self.prefix[n:]
                return
            if self.left:
                n = self.sock.send(b"a" * min(CHUNK, self.left))
                self.left -= n
            if not self.left:
                self.done = True
        except BlockingIOError:
            pass
        except OSError:
            self.closed = True

    def read(self):
        try:
            data = self.sock.recv(4096)
        except BlockingIOError:
            return
        except OSError:
            self.closed = True
            return
        if not data:
            self.closed = True
        elif len(self.answer) < 4096:
            self.answer += data

    def status(self):
        parts = self.answer.split(b" ", 2)
        if len(parts) >= 2 and parts[0].startswith(b"HTTP/") and parts[1].isdigit():
            return int(parts[1])
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--bytes", type=int, required=True)
    ap.add_argument("--post")
    ap.add_argument("--headers-only", action="store_true")
    ap.add_argument("--hold", type=float, default=0.0)
    ap.add_argument("--pid", type=int, default=0)
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()

    if args.post:
        prefix = (f"POST {args.post} HTTP/1.0\r\nContent-Length: {args.bytes}\r\n\r\n").encode()
        filler = 0 if args.headers_only else max(args.bytes - 1, 0)
    else:
        prefix, filler = b"", args.bytes
    deadline = time.monotonic() + args.timeout
    peak = rss_kib(args.pid) if args.pid else 0
    sel = selectors.DefaultSelector()
    conns = []
    for _ in range(args.count):
        c = Conn(args.port, prefix, filler)
        conns.append(c)
        sel.register(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)

    def pump(until):
        nonlocal peak
        next_sample = 0.0
        while time.monotonic() < min(until, deadline):
            now = time.monotonic()
            if args.pid and now >= next_sample:
                peak = max(peak, rss_kib(args.pid))
                next_sample = now + 0.05
            if until == float("inf") and all(c.closed or c.done for c in conns):
                return
            for key, ev in sel.select(timeout=0.05):
                c = key.data
                if ev & selectors.EVENT_READ:
                    c.read()
                if ev & selectors.EVENT_WRITE and c.want_write():
                    c.write()
                if c.closed or not c.want_write():
                    mask = 0 if c.closed else selectors.EVENT_READ
                    if mask:
                        sel.modify(c.sock, mask, c)
                    else:
                        sel.unregister(c.sock)

    pump(float("inf"))
    pump(time.monotonic() + args.hold)
    if args.pid:
        peak = max(peak, rss_kib(args.pid))
    statuses = {}
    for c in conns:
        s = c.status()
        if s is not None:
            statuses[s] = statuses.get(s, 0) + 1
        c.sock.close()
    print(f"peak_kib {peak}")
    print(f"sent {sum(1 for c in conns if c.done)}")
    print(f"closed {sum(1 for c in conns if c.closed)}")
    for s in sorted(statuses):
        print(f"status {s} {statuses[s]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
