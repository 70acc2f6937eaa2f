#!/usr/bin/env python3
"""Many control connections that never authenticate, each sending one endless line, against a
running daemon, while one controller that did authenticate keeps asking it a question.

usage: control_flood.py PORT COOKIE_FILE PID CONNECTIONS BYTES HOLD

Opens CONNECTIONS connections to 127.0.0.1:PORT, and on each sends up to BYTES bytes without a
line feed, as fast as the daemon takes them. With HOLD 0 the run waits until the daemon has
closed every connection; with HOLD 1 until each is closed or has sent its bytes, and those still
open then stay so for two more seconds, so that what the daemon holds for them is measured. Meanwhile a controller
that authenticated with the cookie sends "GETINFO version" and reads the answer, again and
again. The daemon's resident memory (VmRSS of /proc/PID/status) is sampled all along.

Prints, one per line:
  rss_max KIB       the largest sample while the connections were open
  refused N         connections that were answered "500 Line too long."
  closed N          connections the daemon closed
  answers N         answers the authenticated controller received meanwhile
Exits 2 when the whole run took longer than its bound (120 seconds), 3 when the authenticated
controller lost its connection or got a wrong answer.
"""
import os
import select
import socket
import sys
import time

BOUND = 120.0
CHUNK = b"x" * 65536


def vm_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Controller:
    """The authenticated controller, asking one question at a time."""

    def __init__(self, port, cookie_file):
        with open(cookie_file, "rb") as f:
            cookie = f.read().hex()
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.buf = b""
        self.sock.sendall(b"AUTHENTICATE " + cookie.encode() + b"\r\n")
        if self.reply() != [b"250 OK"]:
            sys.exit(3)
        self.sock.setblocking(False)
        self.answers = 0
        self.asked = False

    def reply(self):
        lines = []
        while True:
            while b"\r\n" not in self.buf:
                chunk = self.sock.recv(4096)
                if not chunk:
                    sys.exit(3)
                self.buf += chunk
            line, self.buf = self.buf.split(b"\r\n", 1)
            lines.append(line)
            if len(line) >= 4 and line[3:4] == b" ":
                return lines

    def step(self):
        """Asks when no question is open; reads what has arrived of the answer."""
        if not self.asked:
            self.sock.sendall(b"GETINFO version\r\n")
            self.asked = True
        try:
            chunk = self.sock.recv(4096)
        except BlockingIOError:
            return
        if not chunk:
            sys.exit(3)
        self.buf += chunk
        if self.buf.endswith(b"250 OK\r\n"):
            if not self.buf.startswith(b"250-version="):
                sys.exit(3)
            self.buf = b""
            self.answers += 1
            self.asked = False


def main():
    port, cookie_file, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    n_conns, n_bytes, hold = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6] == "1"
    deadline = time.monotonic() + BOUND
    ctl = Controller(port, cookie_file)

    conns = {}
    for _ in range(n_conns):
        s = socket.create_connection(("127.0.0.1", port), timeout=15)
        s.setblocking(False)
        conns[s.fileno()] = {"sock": s, "sent": 0, "got": b"", "done": False, "eof": False}

    def finished(c):
        return c["eof"] or (hold and c["sent"] >= n_bytes)

    def exchange(send):
        """One round: the controller's step, then what the connections can read and send."""
        ctl.step()
        open_socks = [c["sock"] for c in conns.values() if not c["eof"]]
        sending = [c["sock"] for c in conns.values()
                   if send and not c["eof"] and c["sent"] < n_bytes]
        readable, writable, _ = select.select(open_socks, sending, [], 0.2)
        for s in readable:
            c = conns[s.fileno()]
            try:
                chunk = s.recv(4096)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                chunk = b""
            if chunk:
                c["got"] += chunk
            else:
                c["eof"] = True
        for s in writable:
            c = conns[s.fileno()]
            if c["eof"]:
                continue
            try:
                c["sent"] += s.send(CHUNK[:min(len(CHUNK), n_bytes - c["sent"])])
            except BlockingIOError:
                pass
            except (BrokenPipeError, ConnectionResetError):
                c["eof"] = True

    rss_max = vm_rss(pid)
    while not all(finished(c) for c in conns.values()):
        if time.monotonic() > deadline:
            print("rss_max %d" % rss_max)
            print("closed %d" % sum(1 for c in conns.values() if c["eof"]))
            sys.exit(2)
        exchange(True)
        rss_max = max(rss_max, vm_rss(pid))

    # What the daemon holds for connections that stay: sampled while those still open wait.
    if hold:
        settle = time.monotonic() + 2
        while time.monotonic() < settle:
            exchange(False)
            rss_max = max(rss_max, vm_rss(pid))
    answers_before = ctl.answers
    settle = time.monotonic() + 10
    while ctl.answers == answers_before and time.monotonic() < settle:
        ctl.step()
        time.sleep(0.05)
    refused = sum(1 for c in conns.values() if c["got"].startswith(b"500 Line too long.\r\n"))
    closed = sum(1 for c in conns.values() if c["eof"])
    for c in conns.values():
        c["sock"].close()
    print("rss_max %d" % rss_max)
    print("refused %d" % refused)
    print("closed %d" % closed)
    print("answers %d" % ctl.answers)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
