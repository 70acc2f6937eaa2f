#!/usr/bin/env bash
# A directory cache on loopback, started on a generated data directory, answers curl: the
# compressed consensus as stored, the plain one inflated on the fly, every descriptor, chosen
# microdescriptors, robots.txt under both paths; an If-Modified-Since after the consensus gives
# 304, an earlier one the document; and with a write bucket smaller than the consensus it
# answers 503.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_TEST_DIRDATA_BIN:?MOX_TEST_DIRDATA_BIN must name the directory generator}"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
[[ -x $MOX_TEST_DIRDATA_BIN ]] || { echo "FAIL: $MOX_TEST_DIRDATA_BIN is missing" >&2; exit 1; }
command -v curl >/dev/null || { echo "FAIL: curl is missing" >&2; exit 1; }

# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
daemon_test_begin dir_server out info.log headers

inflate() {
    python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))'
}

mkdir -m 700 "$tmp/data" "$tmp/home"
"$MOX_TEST_DIRDATA_BIN" "$tmp/data" 8 >"$tmp/authorities" || fail "the generator failed"
port=$(freeport)
base="http://127.0.0.1:$port"
write_config() {
    {
        echo "DataDirectory $tmp/data"
        echo "SocksPort 0"
        echo "DirPort 127.0.0.1:$port"
        echo "Log notice stdout"
        echo "Log info file $tmp/info.log"
        cat "$tmp/authorities"
        printf '%s\n' "$@"
    } >"$tmp/zovor"
}

# start_cache: runs the daemon until its consensus is served, at most 30 seconds.
start_cache() {
    : >"$tmp/out"
    HOME="$tmp/home" XDG_DATA_HOME="$tmp/home" "$MOX_BIN" -f "$tmp/zovor" >"$tmp/out" 2>&1 &
    daemon_pid=$!
    for _ in $(seq 300); do
        kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon exited early"
        if grep -q "Bootstrapped 80%: Connecting to the Mox network" "$tmp/out" &&
            curl -s -m 5 -o /dev/null "$base/robots.txt"; then
            return 0
        fi
        sleep 0.1
    done
    fail "the cache did not come up within 30 seconds"
}

# get PATH OUT [curl options]: fetches into OUT, headers into $tmp/headers; prints the status.
get() {
    local path=$1 out=$2
    shift 2
    curl -s -m 10 -D "$tmp/headers" -o "$out" -w '%{http_code}' "$@" "$base$path"
}

write_config
start_cache

# The compressed consensus is the stored text, deflated; the plain one equals its inflation.
[[ $(get /mox/status-vote/current/consensus.z "$tmp/c.z") == 200 ]] || fail "consensus.z"
grep -qi '^Content-Encoding: deflate' "$tmp/headers" || fail "consensus.z is not deflate"
inflate <"$tmp/c.z" >"$tmp/c.z.txt" || fail "consensus.z does not inflate"
cmp -s "$tmp/c.z.txt" "$tmp/data/cached-consensus" || fail "consensus.z is not the stored one"
[[ $(get /mox/status-vote/current/consensus "$tmp/c") == 200 ]] || fail "plain consensus"
grep -qi '^Content-Encoding: identity' "$tmp/headers" || fail "the consensus is not plain"
cmp -s "$tmp/c" "$tmp/c.z.txt" || fail "the plain consensus differs from the inflated one"
# No X-Your-Address-Is for a loopback peer, even when it names another address.
[[ $(get /mox/status-vote/current/consensus.z /dev/null -H 'X-Forwarded-For: 8.8.8.8') == 200 ]] ||
    fail "consensus with a forwarding header"
if grep -qi '^X-Your-Address-Is' "$tmp/headers"; then fail "a loopback peer was told its address"; fi

# Every descriptor, compressed.
[[ $(get /mox/server/all.z "$tmp/all.z") == 200 ]] || fail "server/all.z"
inflate <"$tmp/all.z" >"$tmp/all" || fail "server/all.z does not inflate"
[[ $(grep -c '^router ' "$tmp/all") == 8 ]] || fail "server/all.z does not hold the 8 descriptors"
grep -qi '^Expires:' "$tmp/headers" || fail "server/all.z has no Expires line"

# Three microdescriptors by digest, plain; the answer is exactly their bodies.
python3 - "$tmp/data/cached-microdescs" "$tmp" <<'EOF'
import base64, hashlib, re, sys
text = open(sys.argv[1], 'rb').read()
bodies = re.split(rb'(?m)^@last-listed [^\n]*\n', text)
bodies = [b for b in bodies if b]
digests = [base64.b64encode(hashlib.sha256(b).digest()).decode().rstrip('=') for b in bodies[:3]]
open(sys.argv[2] + '/md_path', 'w').write('-'.join(digests))
want = {hashlib.sha256(b).digest(): b for b in bodies[:3]}
open(sys.argv[2] + '/md_want', 'wb').write(b''.join(want[k] for k in sorted(want)))
EOF
[[ $(get "/mox/micro/d/$(cat "$tmp/md_path")" "$tmp/md") == 200 ]] || fail "micro/d"
python3 - "$tmp/md" "$tmp/md_want" <<'EOF' || fail "micro/d did not send the three bodies"
import sys
got, want = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
sys.exit(0 if sorted(got.split(b'onion-key\n')) == sorted(want.split(b'onion-key\n')) else 1)
EOF
[[ $(get /mox/micro/d/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA /dev/null) == 404 ]] ||
    fail "an unknown microdescriptor was not 404"

# robots.txt, with and without the prefix.
for path in /robots.txt /mox/robots.txt; do
    [[ $(get "$path" "$tmp/robots") == 200 ]] || fail "$path"
    [[ $(cat "$tmp/robots") == $'User-agent: *\r\nDisallow: /\r' ]] || fail "$path body"
done
[[ $(get /mox/nothing-here /dev/null) == 404 ]] || fail "an unknown path was not 404"

# If-Modified-Since: an hour after the consensus's publication gives 304, two hours before it
# the document.
[[ $(get /mox/status-vote/current/consensus.z /dev/null -z "$(date -u -R -d '+1 hour')") == 304 ]] ||
    fail "a later If-Modified-Since did not give 304"
[[ $(get /mox/status-vote/current/consensus.z /dev/null -z "$(date -u -R -d '-2 hours')") == 200 ]] ||
    fail "an earlier If-Modified-Since did not give the document"
stop_daemon

# A write bucket smaller than the compressed consensus: 503.
consensus_z_bytes=$(stat -c %s "$tmp/c.z")
((consensus_z_bytes > 1024)) || fail "the consensus is too small for the bucket test"
write_config "CountPrivateBandwidth 1" "BandwidthRate 1 KB" "BandwidthBurst 1 KB"
start_cache
[[ $(get /mox/status-vote/current/consensus.z /dev/null) == 503 ]] ||
    fail "a low write bucket did not give 503"
grep -q "503 Directory busy, try again later" "$tmp/headers" || fail "503 without its reason"
stop_daemon
echo "PASS"
