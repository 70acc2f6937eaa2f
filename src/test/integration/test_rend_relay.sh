#!/usr/bin/env bash
# A real relay as introduction point and rendezvous point between circuits that the circuit
# client builds to it over one link: a service circuit's signed ESTABLISH_INTRO is acknowledged,
# a client's INTRODUCE1 is forwarded unchanged as INTRODUCE2 and acknowledged (a second one
# closes the client's circuit), the service's RENDEZVOUS1 reaches the waiting client circuit as
# RENDEZVOUS2, and data encrypted end to end crosses the splice in both directions.
set -euo pipefail


# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"
need_circuit_client

start_lone_relay

timeout 120 "$client" rend 127.0.0.1 "$port_r" "$tmp/R/data" >"$tmp/rend.out" 2>&1 ||
    fail "circuit client: $(cat "$tmp/rend.out")"
for line in "INTRO_ESTABLISHED: ok" "RENDEZVOUS_ESTABLISHED: ok" "INTRODUCE2 to the service: ok" \
    "INTRODUCE_ACK to the client: ok" "a second INTRODUCE1 closes the circuit: ok" \
    "RENDEZVOUS2 to the client: ok" "client to service across the splice: ok" \
    "service to client across the splice: ok"; do
    grep -qF "$line" "$tmp/rend.out" || fail "missing '$line': $(cat "$tmp/rend.out")"
done
expect_log R "Blocking multiple introductions on the same circuit."
expect_log R "Established introduction point on circuit"
expect_log R "Completing rendezvous: circuit"
kill -0 "${pids[R]}" 2>/dev/null || fail "the relay died"
echo "PASS"
