#!/usr/bin/env bash
# End to end: a directory cache serving its compressed consensus to 1, 100 and 1000 concurrent
# clients on loopback, beside a minimal libevent evhttp server handing out the same bytes in the
# same run (bench/evhttp_baseline.cpp), as a ratio of throughputs; and the cache's memory per
# connection beyond the shared document, from its resident size while 1000 connections are open
# against it at rest. R relays in the generated consensus (default 300), each client makes
# REQ requests one after another (default 20). MOX_BUILD_DIR names the build (default
# build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOX_BUILD_DIR:-build/release}
MOX_BIN=$build/mox
gen=$build/src/test/mox-test-dirdata
baseline=$build/bench/mox_evhttp_baseline
for b in "$MOX_BIN" "$gen" "$baseline"; do
    [[ -x $b ]] || { echo "dir_serve: build $build first ($b is missing)" >&2; exit 1; }
done
ulimit -n 8192

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_dir_serve.XXXXXX")
daemon_pid=""
base_pid=""
# shellcheck source=../src/test/integration/daemon_helpers.sh
source src/test/integration/daemon_helpers.sh
cleanup() {
    stop_daemon
    [[ -n $base_pid ]] && kill "$base_pid" 2>/dev/null && wait "$base_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -m 700 "$tmp/data" "$tmp/home"
"$gen" "$tmp/data" "${R:-300}" >"$tmp/authorities"
port=$(freeport)
{
    echo "DataDirectory $tmp/data"
    echo "SocksPort 0"
    echo "DirPort 127.0.0.1:$port"
    echo "Log notice stdout"
    echo "ConnLimit 4096"
    cat "$tmp/authorities"
} >"$tmp/zovor"
HOME="$tmp/home" XDG_DATA_HOME="$tmp/home" "$MOX_BIN" -f "$tmp/zovor" >"$tmp/out" 2>&1 &
daemon_pid=$!
path=/mox/status-vote/current/consensus.z
for _ in $(seq 300); do
    curl -s -m 2 -o "$tmp/c.z" -w '%{http_code}' "http://127.0.0.1:$port$path" 2>/dev/null |
        grep -q 200 && break
    sleep 0.1
done
[[ -s $tmp/c.z ]] || { echo "dir_serve: the cache never served its consensus" >&2; exit 1; }
bport=$(freeport)
"$baseline" "$bport" "$tmp/c.z" &
base_pid=$!
sleep 0.3

python3 - "$port" "$bport" "$path" "${REQ:-20}" "$daemon_pid" "$(stat -c %s "$tmp/c.z")" <<'EOF'
import asyncio, sys, time
port, bport, path, req, pid, size = sys.argv[1:7]
port, bport, req, size = int(port), int(bport), int(req), int(size)

async def one_client(p, n):
    got = 0
    for _ in range(n):
        r, w = await asyncio.open_connection('127.0.0.1', p)
        w.write(f'GET {path} HTTP/1.0\r\n\r\n'.encode())
        await w.drain()
        while True:
            chunk = await r.read(65536)
            if not chunk:
                break
            got += len(chunk)
        w.close()
    return got

async def run(p, clients):
    n = max(1, req * 100 // clients) if clients < 100 else req
    t0 = time.perf_counter()
    got = sum(await asyncio.gather(*(one_client(p, n) for _ in range(clients))))
    return got / (time.perf_counter() - t0)

def rss_kib(p):
    for line in open(f'/proc/{p}/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1])

async def idle_conns(p, count):
    conns = [await asyncio.open_connection('127.0.0.1', p) for _ in range(count)]
    for _, w in conns:
        w.write(f'GET {path} HTTP/1.0\r\n\r\n'.encode())
    await asyncio.sleep(1.0)  # every answer queued, nobody reading
    return conns

async def main():
    print(f'consensus.z: {size} bytes')
    for clients in (1, 100, 1000):
        mox = await run(port, clients)
        ev = await run(bport, clients)
        print(f'{clients:5d} clients: cache {mox/1e6:8.1f} MB/s  evhttp {ev/1e6:8.1f} MB/s  '
              f'ratio {mox/ev:5.2f}')
    before = rss_kib(pid)
    conns = await idle_conns(port, 1000)
    during = rss_kib(pid)
    per = (during - before) / 1000
    print(f'memory: {before} KiB idle, {during} KiB with 1000 stalled answers: '
          f'{per:.1f} KiB per connection (limit 64)')
    for _, w in conns:
        w.close()

asyncio.run(main())
EOF
