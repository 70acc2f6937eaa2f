#!/usr/bin/env python3
"""A small controller of our own that holds one control connection open: it authenticates with
the cookie in hexadecimal, then works through its steps in order and prints every line the
daemon sends after that (replies and asynchronous events) as it arrives.

usage: control_session.py PORT COOKIE_FILE [STEP...]

A step is one of
  COMMAND          sent with CR LF; a step holding newlines is sent as several lines (a data
                   command such as +LOADCONF with its block and closing "."); then one whole
                   reply is read, events that arrive first are printed on the way
  @wait REGEX      read until a line matches REGEX
  @touch FILE      create FILE, so that a shell script knows the steps before it are done
  @until FILE      wait until FILE exists, so that a shell script can say when to go on
  @eof             read until the daemon closes the connection, then end with exit code 0
  @send COMMAND    send COMMAND without waiting for its reply
  @close           close the connection at once, without QUIT and without reading

Every wait is bounded: a step that waits more than TIMEOUT seconds (15) ends the session with
exit code 2; an unexpected end of the connection ends it with 3.
"""
import os
import re
import socket
import sys
import time

TIMEOUT = 15.0


class Session:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.f = self.sock.makefile("rb")
        self.quiet = False
        self.eof_code = 3

    def line(self):
        try:
            raw = self.f.readline()
        except socket.timeout:
            sys.exit(2)
        except ConnectionResetError:
            raw = b""
        if not raw:
            print("<eof>", flush=True)
            sys.exit(self.eof_code)
        text = raw.decode("utf-8", "replace").rstrip("\r\n")
        if not self.quiet:
            print(text, flush=True)
        return text

    def data_block(self):
        while self.line() != ".":
            pass

    def reply(self):
        """One whole reply: events before it are printed, and it ends with a line whose
        separator is a space."""
        while True:
            text = self.line()
            is_event = text.startswith("650")
            while len(text) >= 4 and text[3] != " ":
                if text[3] == "+":
                    self.data_block()
                text = self.line()
            if not is_event:
                return text

    def send(self, command):
        payload = "".join(part + "\r\n" for part in command.split("\n"))
        self.sock.sendall(payload.encode("utf-8"))


def wait_for_file(path):
    deadline = time.monotonic() + TIMEOUT
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            sys.exit(2)
        time.sleep(0.05)


def main():
    port, cookie_file = int(sys.argv[1]), sys.argv[2]
    with open(cookie_file, "rb") as cf:
        cookie = cf.read()
    s = Session(port)
    s.quiet = True
    s.send("AUTHENTICATE " + cookie.hex())
    if s.reply() != "250 OK":
        sys.exit("authentication refused")
    s.quiet = False
    for step in sys.argv[3:]:
        if step.startswith("@wait "):
            pattern = re.compile(step[len("@wait "):])
            deadline = time.monotonic() + TIMEOUT
            while True:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    sys.exit(2)
                s.sock.settimeout(remaining)
                if pattern.search(s.line()):
                    break
            s.sock.settimeout(TIMEOUT)
        elif step.startswith("@touch "):
            open(step[len("@touch "):], "w").close()
        elif step.startswith("@until "):
            wait_for_file(step[len("@until "):])
        elif step == "@eof":
            s.eof_code = 0
            while True:
                s.line()
        elif step.startswith("@send "):
            s.send(step[len("@send "):])
        elif step == "@close":
            s.sock.close()
            return
        else:
            s.send(step)
            s.reply()
    s.sock.close()


if __name__ == "__main__":
    main()
