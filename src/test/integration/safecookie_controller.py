#!/usr/bin/env python3
"""A small controller of our own: authenticates to a control port by the safe-cookie exchange,
checks the daemon's proof, then sends the given commands and prints every reply line.

usage: safecookie_controller.py PORT COOKIE_FILE [--bad-answer] [COMMAND...]
"""
import hashlib
import hmac
import os
import re
import socket
import sys

SERVER_KEY = b"Mox safe cookie authentication, daemon-to-controller key"
CONTROLLER_KEY = b"Mox safe cookie authentication, controller-to-daemon key"


def read_reply(f):
    """One whole reply: lines up to the one whose separator is a space."""
    lines = []
    while True:
        line = f.readline()
        if not line:
            return lines
        line = line.decode("ascii", "replace").rstrip("\r\n")
        lines.append(line)
        if len(line) >= 4 and line[3] == " ":
            return lines


def main():
    port, cookie_file = int(sys.argv[1]), sys.argv[2]
    args = sys.argv[3:]
    bad_answer = bool(args) and args[0] == "--bad-answer"
    if bad_answer:
        args = args[1:]
    with open(cookie_file, "rb") as cf:
        cookie = cf.read()
    if len(cookie) != 32:
        sys.exit("cookie file is %d bytes" % len(cookie))
    client_nonce = os.urandom(32)
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    f = sock.makefile("rb")
    sock.sendall(b"AUTHCHALLENGE SAFECOOKIE " + client_nonce.hex().encode() + b"\r\n")
    reply = read_reply(f)
    print("\n".join(reply))
    m = re.match(r"250 AUTHCHALLENGE SERVERHASH=([0-9A-F]{64}) SERVERNONCE=([0-9A-F]{64})$",
                 reply[-1] if reply else "")
    if not m:
        sys.exit("no challenge")
    server_hash, server_nonce = bytes.fromhex(m.group(1)), bytes.fromhex(m.group(2))
    msg = cookie + client_nonce + server_nonce
    if not hmac.compare_digest(hmac.new(SERVER_KEY, msg, hashlib.sha256).digest(), server_hash):
        sys.exit("the daemon does not know the cookie")
    answer = hmac.new(CONTROLLER_KEY, msg, hashlib.sha256).digest()
    if bad_answer:
        answer = bytes([answer[0] ^ 1]) + answer[1:]
    sock.sendall(b"AUTHENTICATE " + answer.hex().encode() + b"\r\n")
    print("\n".join(read_reply(f)))
    for cmd in args:
        sock.sendall(cmd.encode() + b"\r\n")
        print("\n".join(read_reply(f)))
    sock.close()


if __name__ == "__main__":
    main()
