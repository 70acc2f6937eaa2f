#!/usr/bin/env python3
"""A SOCKS client that shows what curl hides: the reply's status code, the address a RESOLVE is
answered with, and whether anything follows the one reply before the proxy closes.

Usage: socks_probe.py PROXY_PORT VERSION COMMAND HOST PORT
  VERSION is 4, 4a or 5; COMMAND is connect or resolve (resolve needs SOCKS 4a or 5).
Prints one line "status=N address=A extra=E": N the SOCKS 4 (90, 91...) or SOCKS 5 (0 to 8)
status, A the answered address ("-" when there is none), E the number of bytes that arrived
after the first reply. Exits 2 when no complete reply arrived within the time limit."""
import ipaddress
import socket
import struct
import sys
import time

LIMIT = 30.0  # seconds for the whole exchange


def read_exactly(sock, n, deadline):
    data = b""
    while len(data) < n:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = sock.recv(n - len(data))
        except socket.timeout:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def read_rest(sock, deadline):
    """Everything until the proxy closes (or the limit); the count of the bytes."""
    extra = 0
    while time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = sock.recv(4096)
        except socket.timeout:
            break
        except ConnectionResetError:
            break
        if not chunk:
            break
        extra += len(chunk)
    return extra


def socks4(sock, version, command, host, port, deadline):
    cmd = 0xF0 if command == "resolve" else 1
    if version == "4":
        request = struct.pack("!BBH", 4, cmd, port) + ipaddress.IPv4Address(host).packed + b"\0"
    else:
        request = struct.pack("!BBH", 4, cmd, port) + b"\0\0\0\1" + b"\0" + host.encode() + b"\0"
    sock.sendall(request)
    reply = read_exactly(sock, 8, deadline)
    if reply is None:
        return None
    address = str(ipaddress.IPv4Address(reply[4:8])) if reply[1] == 90 else "-"
    return reply[1], address


def socks5(sock, command, host, port, deadline):
    sock.sendall(b"\x05\x01\x00")
    method = read_exactly(sock, 2, deadline)
    if method is None or method != b"\x05\x00":
        return None
    cmd = 0xF0 if command == "resolve" else 1
    try:
        target = b"\x01" + ipaddress.IPv4Address(host).packed
    except ValueError:
        target = b"\x03" + bytes([len(host)]) + host.encode()
    sock.sendall(b"\x05" + bytes([cmd]) + b"\x00" + target + struct.pack("!H", port))
    head = read_exactly(sock, 4, deadline)
    if head is None:
        return None
    status, atyp = head[1], head[3]
    if atyp == 1:
        body = read_exactly(sock, 6, deadline)
        address = str(ipaddress.IPv4Address(body[:4])) if body else None
    elif atyp == 4:
        body = read_exactly(sock, 18, deadline)
        address = str(ipaddress.IPv6Address(body[:16])) if body else None
    elif atyp == 3:
        n = read_exactly(sock, 1, deadline)
        body = read_exactly(sock, n[0] + 2, deadline) if n else None
        address = body[:-2].decode(errors="replace") if body else None
    else:
        # A failure with address type 0: the rest of the ten bytes.
        body = read_exactly(sock, 6, deadline)
        address = "-" if body else None
    if address is None:
        return None
    return status, address if status == 0 else "-"


def main():
    proxy_port, version, command, host, port = sys.argv[1:6]
    deadline = time.monotonic() + LIMIT
    sock = socket.create_connection(("127.0.0.1", int(proxy_port)), 5)
    if version == "5":
        result = socks5(sock, command, host, int(port), deadline)
    else:
        result = socks4(sock, version, command, host, int(port), deadline)
    if result is None:
        print("no complete reply")
        return 2
    status, address = result
    extra = read_rest(sock, min(deadline, time.monotonic() + 5))
    print("status=%d address=%s extra=%d" % (status, address, extra))
    return 0


if __name__ == "__main__":
    sys.exit(main())
