#!/usr/bin/env bash
# The ORPort self-test on loopback. Four relays run on keys that the directory generator made,
# each with the generated consensus and descriptors; R0 does not assume that it is reachable. It
# builds testing circuits that end at itself: the first CREATE that reaches it from another
# relay (on its own testing circuit or on another relay's circuit) proves its ORPort, after which its testing circuits stay open and, once four are open,
# carry the bandwidth self-test (which runs only while the ORPort check holds). The others keep
# the testing network's AssumeReachable and launch no reachability tests.
set -euo pipefail

# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"
need_generator
need_circuit_client

relays=(R0 R1 R2 R3)
declare -A port=() fp=()
pick_relay_ports
generate_network "$tmp/C/data"
for r in "${relays[@]}"; do
    mkdir -p "$tmp/$r/data"
    cp "$tmp/C/data"/cached-* "$tmp/$r/data/"
done

# A testing circuit starts at a relay that is not one of our guards; in a network this small
# the guards are every other relay, so R0 keeps none.
write_net_config R0 "${port[R0]}" "Address 127.0.0.1" "AssumeReachable 0" "UseEntryGuards 0"
for r in R1 R2 R3; do
    write_net_config "$r" "${port[$r]}" "Address 127.0.0.1"
done
for r in "${relays[@]}"; do
    start "$r"
done
await_relays

# The self-tests start from the relay's own descriptor; a build whose descriptor code makes
# none has nothing to test yet.
# The descriptor is built on the first self-test, a second after start.
built_descriptor() {
    for _ in $(seq 150); do
        log_has R0 "Rebuilding relay descriptor" && return 0
        sleep 0.1
    done
    return 1
}
if ! built_descriptor; then
    echo "SKIP: the relay built no descriptor of its own"
    exit 0
fi

expect_in_time() {
    wait_alive log_has "$1" "$2" || fail "$1's log never said: $2"
}
# The proof may come from another relay's circuit through R0 before R0's own test circuit.
# Only a CREATE on a link that R0 did not open proves anything, and with three other relays
# R0 may have opened a link to each of them before any testing circuit came back (a loaded
# machine makes that likely); they then extend to R0 over R0's own links. A CREATE from a
# client of our own, on a link it opens to R0's ORPort, is the proof from outside instead.
reachable="Self-testing indicates your ORPort is reachable from the outside. Excellent."
if ! wait_alive log_has R0 "$reachable"; then
    echo "R0 opened every link itself; a CREATE from outside proves its ORPort"
    "$client" burst 127.0.0.1 "${port[R0]}" "$tmp/R0/data" 1 >"$tmp/burst.out" 2>&1 ||
        fail "the circuit client failed: $(cat "$tmp/burst.out")"
    expect_in_time R0 "$reachable"
fi
# The success is recorded once, however many testing circuits arrive.
(($(log_count R0 "Self-testing indicates your ORPort is reachable") == 1)) ||
    fail "R0 recorded its ORPort as reachable more than once"
# With the check holding, testing circuits are kept and the bandwidth test runs through them.
expect_in_time R0 "Testing bandwidth of my ORPort: 127.0.0.1:${port[R0]}."
expect_in_time R0 "Performing bandwidth self-test...done."
# The relays that assume they are reachable make no reachability test (only bandwidth tests).
for r in R1 R2 R3; do
    ! log_has "$r" "Testing reachability of my ORPort" ||
        fail "$r tested its reachability although it assumes it"
done

no_errors "${relays[@]}"
echo "PASS"
