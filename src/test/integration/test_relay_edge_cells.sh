#!/usr/bin/env bash
# Relay messages meant for a real relay itself, from the circuit client over a real link: the
# relay's stream side answers BEGIN, BEGIN_DIR and RESOLVE (a BEGIN on the first hop of a circuit
# is refused with END MOXPROTOCOL, BEGIN_DIR is connected to the relay's directory server, and a
# name the relay does not
# resolve with a RESOLVED error), TRUNCATE is
# answered with TRUNCATED, and messages it must drop (BEGIN on stream 0, an unknown command, an
# EXTEND2 in a plain RELAY cell, EXTENDED2 at a relay) leave the circuit working.
set -euo pipefail


# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"
need_circuit_client

start_lone_relay

timeout 120 "$client" edge 127.0.0.1 "$port_r" "$tmp/R/data" >"$tmp/edge.out" 2>&1 ||
    fail "circuit client: $(cat "$tmp/edge.out")"
expect_log R "Relay command 1 with zero stream_id. Dropping."
expect_log R "to open a stream on first hop of circuit. Closing."
expect_log R "Received unknown relay command 99."
expect_log R "EXTEND cell received, but not via RELAY_EARLY. Dropping."
expect_log R "'extended' unsupported at non-origin. Dropping."
grep -qF "TRUNCATE answered with TRUNCATED: ok" "$tmp/edge.out" || fail "no TRUNCATED"
kill -0 "${pids[R]}" 2>/dev/null || fail "the relay died"
echo "PASS"
