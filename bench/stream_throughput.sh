#!/usr/bin/env bash
# End to end: 100 MiB fetched through a client and three relay processes on loopback (curl
# through the SocksPort from a local HTTP server), beside the same bytes over one plain OpenSSL
# TLS 1.2 connection on loopback (openssl s_server serving the file, curl fetching it), both
# measured in the same run; the ratio of the two throughputs is printed against the goal of at
# least 0.2. Then the time to the first byte of a small page on the open circuit, beside the
# same request made directly. SIZE_MIB changes the amount (default 100). MOX_BUILD_DIR names the
# build to measure (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOX_BUILD_DIR:-build/release}
MOX_BIN=$build/mox
MOX_TEST_DIRDATA_BIN=$build/src/test/mox-test-dirdata
if [[ ! -x $MOX_BIN || ! -x $MOX_TEST_DIRDATA_BIN ]]; then
    echo "stream_throughput: build $build first (mox and mox-test-dirdata)" >&2
    exit 1
fi
for tool in python3 curl openssl; do
    command -v "$tool" >/dev/null || { echo "stream_throughput: needs $tool" >&2; exit 1; }
done

# Info from the stream layers only: enough to tell a build that does not carry streams yet.
node_log="[app,edge]info [*]notice"
# shellcheck source=../src/test/integration/relay_processes.sh
source src/test/integration/relay_processes.sh
# shellcheck source=../src/test/integration/stream_network.sh
source src/test/integration/stream_network.sh

size_mib=${SIZE_MIB:-100}
mkdir -p "$tmp/www"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$tmp/www/payload.bin"
echo "first byte" >"$tmp/www/small.txt"
start_stream_network

# fetch URL ARGS...: prints curl's "bytes seconds-to-first-byte total-seconds".
fetch() {
    local url=$1
    shift
    curl -sS --max-time 300 -o /dev/null -w '%{size_download} %{time_starttransfer} %{time_total}\n' \
        "$@" "$url"
}
via_socks=(--socks5-hostname "127.0.0.1:$socks_port")

# Opens the circuit (the first stream waits for it) and checks that streams are carried at all.
if ! fetch "http://$web_addr:$http_port/small.txt" "${via_socks[@]}" >"$tmp/warm" 2>&1; then
    fail "the first stream failed: $(cat "$tmp/warm")"
fi

bytes=0 raw_bytes=0
read -r bytes _ ours_s < <(fetch "http://$web_addr:$http_port/payload.bin" "${via_socks[@]}") || true
((bytes == size_mib * 1024 * 1024)) || fail "only $bytes bytes came through the relays"

# The baseline: one TLS 1.2 connection of the same library, serving the same file.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 \
    -keyout "$tmp/tls.key" -out "$tmp/tls.crt" >/dev/null 2>&1 || fail "no TLS certificate"
tls_port=$(freeport)
(cd "$tmp/www" && exec openssl s_server -quiet -WWW -tls1_2 -accept "127.0.0.1:$tls_port" \
    -cert "$tmp/tls.crt" -key "$tmp/tls.key" >"$tmp/s_server.log" 2>&1) &
pids[s_server]=$!
wait_alive listening "$tls_port" || fail "openssl s_server never listened"
read -r raw_bytes _ raw_s < <(fetch "https://127.0.0.1:$tls_port/payload.bin" -k --tlsv1.2 \
    --tls-max 1.2) || true
((raw_bytes == size_mib * 1024 * 1024)) || fail "only $raw_bytes bytes came over plain TLS"
stop s_server

# Time to the first byte: a small page on the open circuit, and directly.
read -r _ ours_first _ < <(fetch "http://$web_addr:$http_port/small.txt" "${via_socks[@]}")
read -r _ raw_first _ < <(fetch "http://$web_addr:$http_port/small.txt")

python3 - "$size_mib" "$ours_s" "$raw_s" "$ours_first" "$raw_first" <<'EOF'
import sys
mib, ours, raw, ours_first, raw_first = (float(x) for x in sys.argv[1:])
ours_rate, raw_rate = mib / ours, mib / raw
ratio = ours_rate / raw_rate
print("through three relays: %.0f MiB in %.2f s = %.1f MiB/s" % (mib, ours, ours_rate))
print("plain TLS 1.2 pair:   %.0f MiB in %.2f s = %.1f MiB/s" % (mib, raw, raw_rate))
print("ratio ours / TLS: %.3f (goal: at least 0.2) %s" % (ratio, "met" if ratio >= 0.2 else "NOT met"))
print("time to first byte on an open circuit: %.1f ms (direct request: %.1f ms)"
      % (ours_first * 1000, raw_first * 1000))
EOF
