#!/usr/bin/env bash
# End to end: how many CREATE2 (nmox) requests a relay with one worker thread answers per second
# over one link on loopback -- the link, the cell dispatch, the onion-skin queue, the worker and
# the reply -- beside the raw public-key work of each answer (two X25519 derivations, timed in
# the client process in the same run), as a ratio. N requests (default 20000) after a warm-up.
# MOX_BUILD_DIR names the build to measure (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MOX_BUILD_DIR:-build/release}
MOX_BIN=$build/mox
client=$build/src/test/mox_circuit_client
if [[ ! -x $MOX_BIN || ! -x $client ]]; then
    echo "circuit_creates: build $build first (mox and mox_circuit_client)" >&2
    exit 1
fi
command -v python3 >/dev/null || { echo "circuit_creates: needs python3" >&2; exit 1; }

node_log=notice
# shellcheck source=../src/test/integration/relay_processes.sh
source src/test/integration/relay_processes.sh

port=$(freeport)
auth_orport=$port
write_config R "$port" "NumCPUs 1" "MaxOnionQueueDelay 120 seconds"
start R
wait_for listening "$port" || fail "the relay never listened"
wait_for test -s "$tmp/R/data/keys/secret_onion_key_nmox" || fail "the relay has no nmox key"

"$client" rate 127.0.0.1 "$port" "$tmp/R/data" 2000 >/dev/null || fail "the warm-up failed"
"$client" rate 127.0.0.1 "$port" "$tmp/R/data" "${N:-20000}" || fail "the measured run failed"
stop R
