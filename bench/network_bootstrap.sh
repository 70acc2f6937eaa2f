#!/usr/bin/env bash
# End to end on the private network of scripts/network.sh: the time from starting the default
# network (3 authorities, 5 relays, a bridge, 2 clients) until it prints its endpoint lines
# (both clients bootstrapped, the onion service reachable), against the goal of at most 40 s,
# and the same with 30 relays, each beside the network's voting interval (10 s: the least a
# network that makes its own consensus must wait); then SIZE_MIB (default 50) fetched through
# the default network's client beside the same bytes over one plain OpenSSL TLS 1.2 pair on
# loopback in the same run, as a ratio against the goal of at least 0.2. MOX_BUILD_DIR names
# the build to measure (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOX_BUILD_DIR:-build/release}
export MOX_BIN=$PWD/$build/mox
export MOX_AUTHORITY_KEYS_BIN=$PWD/$build/src/tools/mox-authority-keys
if [[ ! -x $MOX_BIN || ! -x $MOX_AUTHORITY_KEYS_BIN ]]; then
    echo "network_bootstrap: build $build first (mox and mox-authority-keys)" >&2
    exit 1
fi
for tool in python3 curl openssl; do
    command -v "$tool" >/dev/null || { echo "network_bootstrap: needs $tool" >&2; exit 1; }
done
size_mib=${SIZE_MIB:-50}
interval=10
tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_bench_net.XXXXXX")
s_server=""
cleanup() {
    [[ -z $s_server ]] || kill "$s_server" 2>/dev/null || true
    for d in "$tmp"/net*; do
        [[ -f $d/pids ]] && bash scripts/network.sh stop "$d" >/dev/null 2>&1 || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# bootstrap_time DIR [ARGS]: starts a network in DIR and prints the seconds until it is up.
bootstrap_time() {
    local dir=$1 t0 t1
    shift
    t0=$(date +%s.%N)
    bash scripts/network.sh start "$dir" "$@" >"$dir.out" 2>&1 ||
        { cat "$dir.out" >&2; echo "network_bootstrap: the network did not start" >&2; exit 1; }
    t1=$(date +%s.%N)
    python3 -c "print('%.1f' % ($t1 - $t0))"
}

default_s=$(bootstrap_time "$tmp/net5")
socks=$(awk '$1 == "SOCKS" {print $2}' "$tmp/net5/endpoints")
web=$(awk '$1 == "WEB" {print $2}' "$tmp/net5/endpoints")
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$tmp/net5/www/payload.bin"

fetch() {
    curl -sS --max-time 600 -o /dev/null -w '%{size_download} %{time_total}\n' "$@"
}
read -r bytes ours_s < <(fetch --socks5-hostname "$socks" "${web}payload.bin")
((bytes == size_mib * 1024 * 1024)) || { echo "only $bytes bytes came through" >&2; exit 1; }
bash scripts/network.sh stop "$tmp/net5" >/dev/null

openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 \
    -keyout "$tmp/tls.key" -out "$tmp/tls.crt" >/dev/null 2>&1
tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(cd "$tmp/net5/www" && exec openssl s_server -quiet -WWW -tls1_2 -accept "127.0.0.1:$tls_port" \
    -cert "$tmp/tls.crt" -key "$tmp/tls.key" >"$tmp/s_server.log" 2>&1) &
s_server=$!
for _ in $(seq 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $tls_port), 1)" 2>/dev/null && break
    sleep 0.1
done
read -r raw_bytes raw_s < <(fetch -k --tlsv1.2 --tls-max 1.2 "https://127.0.0.1:$tls_port/payload.bin")
((raw_bytes == size_mib * 1024 * 1024)) || { echo "only $raw_bytes bytes over plain TLS" >&2; exit 1; }
kill "$s_server" 2>/dev/null || true
s_server=""

many_s=$(bootstrap_time "$tmp/net30" --relays 30)
bash scripts/network.sh stop "$tmp/net30" >/dev/null
# The machine's load beside the figures: the bootstrap waits on processes that share it.
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"

python3 - "$default_s" "$many_s" "$interval" "$size_mib" "$ours_s" "$raw_s" <<'EOF'
import sys
default_s, many_s, interval, mib, ours, raw = (float(x) for x in sys.argv[1:])
print("bootstrap, default network (5 relays): %.1f s = %.2f voting intervals of %d s "
      "(goal: at most 40 s) %s" % (default_s, default_s / interval, interval,
                                    "met" if default_s <= 40 else "NOT met"))
print("bootstrap, 30 relays:                  %.1f s = %.2f voting intervals of %d s"
      % (many_s, many_s / interval, interval))
ours_rate, raw_rate = mib / ours, mib / raw
ratio = ours_rate / raw_rate
print("through the network: %.0f MiB in %.2f s = %.1f MiB/s" % (mib, ours, ours_rate))
print("plain TLS 1.2 pair:  %.0f MiB in %.2f s = %.1f MiB/s" % (mib, raw, raw_rate))
print("ratio network / TLS: %.3f (goal: at least 0.2) %s" % (ratio, "met" if ratio >= 0.2 else "NOT met"))
EOF
