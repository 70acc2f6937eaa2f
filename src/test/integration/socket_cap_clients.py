#!/usr/bin/env python3
"""SOCKS clients past a daemon's socket cap: they show which connections the daemon took, how
much processor time it spent while the rest waited, and whether the waiting ones are taken once
sockets are freed.

Usage: socket_cap_clients.py SOCKS_PORT DAEMON_PID CLIENTS TO_CLOSE WATCH_SECONDS
  Opens CLIENTS connections to 127.0.0.1:SOCKS_PORT, each sending a SOCKS 5 greeting, and waits
  until the count of answered ones holds still. Then reads the daemon's processor time (user
  plus system, in clock ticks, from /proc/DAEMON_PID/stat) over WATCH_SECONDS while every
  connection stays open, closes TO_CLOSE of the answered ones and waits for the others.
Prints "answered_at_cap N", "cpu_ticks_at_cap N", "ticks_per_second N", "answered_after N" and
"still_waiting N" lines. Each wait is bounded; exits 2 when a connection could not be opened."""
import os
import select
import socket
import sys
import time

GREETING = b"\x05\x01\x00"  # SOCKS 5, one method: no authentication
SETTLE_LIMIT = 30.0  # seconds for the answered count to hold still
STILL_FOR = 2.0  # seconds without a new answer that count as holding still


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold blanks; the fields after it are fixed.
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime and stime


def collect_answers(waiting, answered, limit):
    """Moves the sockets of waiting that got their two-byte answer into answered, until no new
    answer came for STILL_FOR seconds, nothing waits, or limit seconds passed."""
    start = last_news = time.monotonic()
    while waiting and time.monotonic() - start < limit and time.monotonic() - last_news < STILL_FOR:
        readable, _, _ = select.select(list(waiting), [], [], 0.2)
        for s in readable:
            got = waiting[s] + s.recv(2 - len(waiting[s]))
            if len(got) == 2 or not got:
                del waiting[s]
                if len(got) == 2:
                    answered.append(s)
                else:
                    s.close()
                last_news = time.monotonic()
            else:
                waiting[s] = got


def main():
    port, pid, clients, to_close, watch = (int(a) for a in sys.argv[1:6])
    waiting = {}
    answered = []
    for _ in range(clients):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError as e:
            print(f"connect failed: {e}", file=sys.stderr)
            return 2
        s.setblocking(False)
        s.sendall(GREETING)
        waiting[s] = b""

    collect_answers(waiting, answered, SETTLE_LIMIT)
    print(f"answered_at_cap {len(answered)}")

    before = cpu_ticks(pid)
    time.sleep(watch)
    print(f"cpu_ticks_at_cap {cpu_ticks(pid) - before}")
    print(f"ticks_per_second {os.sysconf('SC_CLK_TCK')}")

    for s in answered[:to_close]:
        s.close()
    answered = answered[to_close:]
    collect_answers(waiting, answered, SETTLE_LIMIT)
    print(f"answered_after {len(answered)}")
    print(f"still_waiting {len(waiting)}")
    for s in answered + list(waiting):
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
