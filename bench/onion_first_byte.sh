#!/usr/bin/env bash
# End to end on the private network of scripts/network.sh: the time from a client's SOCKS
# request for the network's ".onion" address to the first byte from the service, beside the same
# page fetched from the web server through an exit circuit, both in the same run. Every round
# starts with SIGNAL NEWNYM and a SOCKS user name of its own, so each request builds its
# circuits afresh (and the onion request fetches the descriptor again, then builds the
# introduction and rendezvous circuits). The medians of both and their ratio are printed.
# ROUNDS changes the number of rounds (default 5). MOX_BUILD_DIR names the build to measure
# (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
# Absolute: the network script runs some programs from inside the nodes' directories.
build=$(realpath -m "${MOX_BUILD_DIR:-build/release}")
export MOX_BIN=$build/mox
export MOX_AUTHORITY_KEYS_BIN=$build/src/tools/mox-authority-keys
if [[ ! -x $MOX_BIN || ! -x $MOX_AUTHORITY_KEYS_BIN ]]; then
    echo "onion_first_byte: build $build first (mox and mox-authority-keys)" >&2
    exit 1
fi
for tool in python3 curl /usr/sbin/dnsmasq; do
    command -v "$tool" >/dev/null || { echo "onion_first_byte: needs $tool" >&2; exit 1; }
done
rounds=${ROUNDS:-5}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_onion_bench.XXXXXX")
net=$tmp/net
trap 'bash scripts/network.sh stop "$net" >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
bash scripts/network.sh start "$net" >"$tmp/start.out" 2>&1 ||
    { cat "$tmp/start.out" >&2; echo "onion_first_byte: the network did not start" >&2; exit 1; }
endpoint() { awk -v k="$1" '$1 == k {print $2}' "$net/endpoints"; }
socks=$(endpoint SOCKS)
web=$(endpoint WEB)
onion=$(endpoint ONION)
grep -q "^onion service: reachable" "$tmp/start.out" ||
    { echo "onion_first_byte: the onion service was not reachable" >&2; exit 1; }
read -r _ _ _ _ ctl < <(grep "^client " "$net/nodes")
cookie=$net/client/data/control_auth_cookie

# newnym: new circuits for new streams, and the client's onion-service state forgotten. A
# NEWNYM sooner than ten seconds after the last one waits; the round waits for it to be done.
newnym() {
    python3 src/test/integration/control_session.py "$ctl" "$cookie" "SETEVENTS SIGNAL" \
        "SIGNAL NEWNYM" "@timeout 20" "@wait ^650 SIGNAL NEWNYM" >/dev/null
}
# first_byte USER URL: seconds from the SOCKS request to the first byte of the page.
first_byte() {
    curl --silent --fail --max-time 120 -o /dev/null -w '%{time_starttransfer}\n' \
        --socks5-hostname "$socks" --proxy-user "$1:x" "$2"
}

: >"$tmp/onion" && : >"$tmp/exit"
for ((i = 0; i < rounds; i++)); do
    newnym
    first_byte "onion$i" "$onion" >>"$tmp/onion"
    first_byte "exit$i" "$web" >>"$tmp/exit"
done

python3 - "$tmp/onion" "$tmp/exit" <<'EOF'
import statistics, sys
onion = [float(x) for x in open(sys.argv[1]).read().split()]
exit_ = [float(x) for x in open(sys.argv[2]).read().split()]
mo, me = statistics.median(onion), statistics.median(exit_)
print("onion service, first byte: median %.3f s over %d rounds (%s)"
      % (mo, len(onion), " ".join("%.3f" % x for x in onion)))
print("exit circuit,  first byte: median %.3f s over %d rounds (%s)"
      % (me, len(exit_), " ".join("%.3f" % x for x in exit_)))
print("ratio onion / exit: %.2f" % (mo / me))
EOF
