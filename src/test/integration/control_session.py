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
  @timeout SECONDS the bound of every later wait (15 until changed)
  @listen FILE     print every line that arrives until FILE exists, then go on
  @count N SECONDS REGEX
                   read until N lines matching REGEX have arrived; more than SECONDS
                   seconds for that ends the session with exit code 2

Every wait is bounded: a step that waits longer than its bound ends the session with exit
code 2; an unexpected end of the connection ends it with 3.
"""
import os
import re
import select
import socket
import sys
import time

TIMEOUT = 15.0


class Session:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.buf = b""
        self.quiet = False
        self.eof_code = 3
        self.timeout = TIMEOUT

    def line(self, wait=None):
        """The next line, printed unless quiet. None when no whole line arrived within wait
        seconds; without wait, the session's bound ends the session instead."""
        bound = self.timeout if wait is None else wait
        deadline = time.monotonic() + bound
        while b"\n" not in self.buf:
            remaining = deadline - time.monotonic()
            readable = remaining > 0 and select.select([self.sock], [], [], remaining)[0]
            if not readable:
                if wait is None:
                    sys.exit(2)
                return None
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                print("<eof>", flush=True)
                sys.exit(self.eof_code)
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        text = raw.decode("utf-8", "replace").rstrip("\r")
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


def read_matching(s, pattern, count, seconds):
    """Reads until count lines matching pattern arrived; exit code 2 after seconds."""
    deadline = time.monotonic() + seconds
    while count > 0:
        remaining = deadline - time.monotonic()
        text = s.line(wait=max(remaining, 0))
        if text is None:
            sys.exit(2)
        if pattern.search(text):
            count -= 1


def wait_for_file(path, seconds):
    deadline = time.monotonic() + seconds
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
            read_matching(s, re.compile(step[len("@wait "):]), 1, s.timeout)
        elif step.startswith("@count "):
            count, seconds, pattern = step[len("@count "):].split(" ", 2)
            read_matching(s, re.compile(pattern), int(count), float(seconds))
        elif step.startswith("@timeout "):
            s.timeout = float(step[len("@timeout "):])
        elif step.startswith("@listen "):
            path = step[len("@listen "):]
            deadline = time.monotonic() + s.timeout
            while not os.path.exists(path):
                if time.monotonic() > deadline:
                    sys.exit(2)
                s.line(wait=0.1)
        elif step.startswith("@touch "):
            open(step[len("@touch "):], "w").close()
        elif step.startswith("@until "):
            wait_for_file(step[len("@until "):], s.timeout)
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
