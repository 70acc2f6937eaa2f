#!/usr/bin/env python3
"""A stand-in pluggable transport for the local network: it speaks the managed-proxy protocol on
its standard output and relays bytes unchanged.

As a client proxy (MOX_PT_CLIENT_TRANSPORTS set) it offers one SOCKS 4/5 port per transport and
connects each request to the address the daemon names (the bridge's transport port). As a
server proxy (MOX_PT_SERVER_TRANSPORTS set) it listens where MOX_PT_SERVER_BINDADDR says and
connects each connection to the bridge's ORPort (MOX_PT_ORPORT). It ends when its standard input
closes (when the daemon asks for that) or on SIGTERM."""

import asyncio
import os
import signal
import socket
import struct
import sys


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def splice(r1, w1, host, port):
    try:
        r2, w2 = await asyncio.open_connection(host, port)
    except OSError:
        w1.close()
        return False
    await asyncio.gather(pipe(r1, w2), pipe(r2, w1))
    return True


async def socks_request(reader, writer):
    """Reads a SOCKS 4 or 5 connect request and answers it; the destination, or None."""
    version = (await reader.readexactly(1))[0]
    if version == 4:
        cmd, port = struct.unpack("!BH", await reader.readexactly(3))
        addr = await reader.readexactly(4)
        await reader.readuntil(b"\0")  # user id: the bridge's arguments, if any
        host = socket.inet_ntoa(addr)
        if addr[:3] == b"\0\0\0" and addr[3]:
            host = (await reader.readuntil(b"\0"))[:-1].decode()
        writer.write(b"\0\x5a" + struct.pack("!H", port) + addr)
        return (host, port) if cmd == 1 else None
    if version != 5:
        return None
    n = (await reader.readexactly(1))[0]
    methods = await reader.readexactly(n)
    if 2 in methods:  # the bridge's arguments travel as a user name and password
        writer.write(b"\x05\x02")
        await reader.readexactly(1)
        await reader.readexactly((await reader.readexactly(1))[0])
        await reader.readexactly((await reader.readexactly(1))[0])
        writer.write(b"\x01\x00")
    else:
        writer.write(b"\x05\x00")
    ver, cmd, _, atyp = await reader.readexactly(4)
    if atyp == 1:
        host = socket.inet_ntoa(await reader.readexactly(4))
    elif atyp == 3:
        host = (await reader.readexactly((await reader.readexactly(1))[0])).decode()
    elif atyp == 4:
        host = socket.inet_ntop(socket.AF_INET6, await reader.readexactly(16))
    else:
        return None
    port = struct.unpack("!H", await reader.readexactly(2))[0]
    writer.write(b"\x05\x00\x00\x01" + b"\0" * 6)
    return (host, port) if ver == 5 and cmd == 1 else None


async def client_conn(reader, writer):
    try:
        dest = await socks_request(reader, writer)
    except (asyncio.IncompleteReadError, ConnectionError, UnicodeDecodeError):
        dest = None
    if not dest:
        writer.close()
        return
    await splice(reader, writer, *dest)


def split_hostport(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


async def main():
    loop = asyncio.get_running_loop()
    done = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, done.set)
    loop.add_signal_handler(signal.SIGINT, done.set)
    say("VERSION 1")
    servers = []
    client = os.environ.get("MOX_PT_CLIENT_TRANSPORTS")
    server = os.environ.get("MOX_PT_SERVER_TRANSPORTS")
    if client:
        for name in client.split(","):
            srv = await asyncio.start_server(client_conn, "127.0.0.1", 0)
            servers.append(srv)
            port = srv.sockets[0].getsockname()[1]
            say(f"CMETHOD {name} socks5 127.0.0.1:{port}")
        say("CMETHODS DONE")
    elif server:
        orhost, orport = split_hostport(os.environ["MOX_PT_ORPORT"])
        binds = {}
        for item in os.environ.get("MOX_PT_SERVER_BINDADDR", "").split(","):
            if "-" in item:
                name, _, addr = item.partition("-")
                binds[name] = addr
        for name in server.split(","):
            host, port = split_hostport(binds.get(name, "127.0.0.1:0"))

            async def to_orport(r, w):
                await splice(r, w, orhost, orport)

            srv = await asyncio.start_server(to_orport, host, port)
            servers.append(srv)
            got = srv.sockets[0].getsockname()
            say(f"SMETHOD {name} {got[0]}:{got[1]}")
        say("SMETHODS DONE")
    else:
        say("ENV-ERROR no transports asked for")
        return

    def stdin_closed():
        if not sys.stdin.buffer.read1(4096):
            done.set()

    if os.environ.get("MOX_PT_EXIT_ON_STDIN_CLOSE") == "1":
        loop.add_reader(sys.stdin.fileno(), stdin_closed)
    await done.wait()
    for srv in servers:
        srv.close()


if __name__ == "__main__":
    asyncio.run(main())
