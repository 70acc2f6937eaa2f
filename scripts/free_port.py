#!/usr/bin/env python3
"""Prints a free port on a loopback address for a test or a local network to listen on.

    free_port.py [--udp | --tcp-and-udp] [ADDRESS...]

With several addresses it prints a port for each, one a line in their order, all different, so
that a launcher of many nodes draws them in one run.

The port is drawn at random below the kernel's range for outgoing connections: a port that a
bind to port 0 hands out lies in that range, where any outgoing connection may take it before
the listener binds it.

A TCP port is also held for the caller. Probing alone leaves a gap in which a test running
beside this one may draw the same port; so a connection to it is accepted and closed first on
the listening side, which leaves the port in TIME_WAIT for a minute. Until then a plain bind
(another draw of this program among them) is refused, while a listener that sets SO_REUSEADDR,
as the daemon's listeners and the outside servers the tests run do, binds it at once.

--udp draws a UDP port (which nothing can hold this way); --tcp-and-udp a port free for both,
held for TCP, for a node that listens on one number with both (a DNS port).
"""
import random
import socket
import sys


def outgoing_floor():
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        return max(int(f.read().split()[0]), 10001)


def udp_free(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((addr, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def hold_tcp(addr, port):
    listener = socket.socket()
    try:
        # Bound before SO_REUSEADDR is set, so that a port someone else holds is refused.
        listener.bind((addr, port))
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.listen(1)
        client = socket.create_connection((addr, port), 5)
        accepted, _ = listener.accept()
    except OSError:
        return False
    finally:
        listener.close()
    # The accepted side closes first, so that the TIME_WAIT is on the listening port.
    accepted.close()
    client.close()
    return True


def draw(mode, addr, floor, taken):
    for _ in range(500):
        port = random.randrange(10000, floor)
        if port in taken:
            continue
        if mode != "tcp" and not udp_free(addr, port):
            continue
        if mode != "udp" and not hold_tcp(addr, port):
            continue
        return port
    return None


def main(argv):
    mode = "tcp"
    if argv and argv[0] in ("--udp", "--tcp-and-udp"):
        mode = argv.pop(0)[2:]
    floor = outgoing_floor()
    taken = set()
    for addr in argv or ["127.0.0.1"]:
        port = draw(mode, addr, floor, taken)
        if port is None:
            print(f"no free port on {addr} below {floor}", file=sys.stderr)
            return 1
        taken.add(port)
        print(port)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
