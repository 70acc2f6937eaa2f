#!/usr/bin/env bash
# Circuits through real relays on loopback. Four relays run on keys that the directory generator
# made, and a client loads the generator's consensus and descriptors of them. The client's
# testing hook (MOX_TESTING_CIRCUITS) builds three-hop circuits one after the other: the first
# goes out with CREATE_FAST to its first hop and EXTEND2 with nmox beyond, and gets a fourth hop
# by cannibalization; the second is destroyed by the client, and every relay on it gets its
# DESTROY; the third is cut by a TRUNCATE to its second hop, which sends DESTROY onward and
# answers TRUNCATED, and the client then closes the whole circuit. Relays open links to each
# other only when a circuit is extended, so every extension first waits for its channel. A second
# client with "UseNMoxHandshake 0" and "FastFirstHopPK 0" builds its circuit with CREATE and
# EXTEND carrying TAP.
set -euo pipefail


# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"
need_generator

wait_for() {
    wait_alive "$@"
}
count_at_least() {
    (($(log_count "$1" "$2") >= $3))
}
expect_count() {
    wait_for count_at_least "$1" "$2" "$3" || fail "$1's log did not say $3 times: $2"
}

relays=(R0 R1 R2 R3)
declare -A port=() fp=()
pick_relay_ports
generate_network "$tmp/C/data"
mkdir -p "$tmp/T/data"
chmod 700 "$tmp/T/data"
cp "$tmp/C/data"/cached-* "$tmp/T/data/"

write_config() {
    write_net_config "$@"
}
# start NAME [CIRCUIT-SCRIPT]
start() {
    local name=$1 script=${2:-}
    MOX_TESTING_CIRCUITS="$script" "$MOX_BIN" -f "$tmp/$name/zovor" >"$tmp/$name.out" 2>&1 &
    pids[$name]=$!
}
# relay_of FINGERPRINT: the relay name with that identity.
relay_of() {
    local r
    for r in "${relays[@]}"; do
        [[ ${fp[$r]} == "$1" ]] && { echo "$r"; return 0; }
    done
    fail "no relay has identity $1"
}
# path_of CIRC-ID NAME: the relays of the circuit as the client's testing line lists them.
path_of() {
    local line ids id
    line=$(grep -F "Testing: circuit $1 (n_circ_id" "$tmp/$2/log" | head -n 1)
    ids=$(sed -n 's/.* hops: \([^;]*\);.*/\1/p' <<<"$line" | tr ',' ' ')
    for id in $ids; do
        relay_of "${id#\$}"
    done
}

for r in "${relays[@]}"; do
    write_config "$r" "${port[$r]}"
    start "$r"
done
await_relays

write_config C
# Only the testing circuits: a predicted exit circuit could open the relays' links to each other
# before the circuits under test need them.
{
    echo "UseNMoxHandshake 1"
    echo "__DisablePredictedCircuits 1"
} >>"$tmp/C/zovor"
start C "cannibalize,destroy,truncate"

# The first circuit: CREATE_FAST, then EXTEND2 with nmox twice; then a fourth hop.
expect_log C "Testing: launched circuit"
expect_log C "First hop: finished sending CREATE_FAST cell to"
expect_count C "with EXTEND2 carrying a nmox handshake." 2
expect_log C "Mox has successfully opened a circuit. Looks like client functionality is working."
expect_log C "; cannibalize."
first=$(grep -F "; cannibalize." "$tmp/C/log" | head -n 1 | sed -n 's/.*Testing: circuit \([0-9]*\) .*/\1/p')
read -r -a first_path <<<"$(path_of "$first" C | tr '\n' ' ')"
((${#first_path[@]} == 3)) || fail "the first circuit does not have three hops: ${first_path[*]}"
# Each relay after the first met its next hop only through this circuit: it waited for the
# channel, then sent the create cell.
for r in "${first_path[@]:0:2}"; do
    expect_log "$r" "Next router (127.0.0.1:"
    expect_log "$r" "Found circ, sending create cell."
done
expect_log C "Testing: cannibalizing circuit $first for a hop to"
expect_log C "extending it."
expect_log C "Testing: circuit $first stays open with 4 hops:"
grep -F "Testing: circuit $first stays open with 4 hops:" "$tmp/C/log" | grep -qF "${fp[$(
    for r in "${relays[@]}"; do
        [[ " ${first_path[*]} " == *" $r "* ]] || echo "$r"
    done
)]}" || fail "the fourth hop is not the relay that was left"

# The second circuit is destroyed by the client: every relay on it gets a DESTROY (the first
# from the client, the others from the relay before it).
expect_log C "; destroy."
second=$(grep -F "; destroy." "$tmp/C/log" | head -n 1 | sed -n 's/.*Testing: circuit \([0-9]*\) .*/\1/p')
read -r -a second_path <<<"$(path_of "$second" C | tr '\n' ' ')"
((${#second_path[@]} == 3)) || fail "the second circuit does not have three hops"
for r in "${second_path[@]}"; do
    expect_log "$r" "Received for circID"
done
expect_log C "Testing: circuit $second is closed."
declare -A destroys=()
for r in "${relays[@]}"; do
    destroys[$r]=$(log_count "$r" "Received for circID")
done

# The third is truncated after its second hop: that hop sends DESTROY on to the third and
# answers TRUNCATED; the client closes the whole circuit with the reason marked remote.
expect_log C "; truncate."
third=$(grep -F "; truncate." "$tmp/C/log" | head -n 1 | sed -n 's/.*Testing: circuit \([0-9]*\) .*/\1/p')
read -r -a third_path <<<"$(path_of "$third" C | tr '\n' ' ')"
((${#third_path[@]} == 3)) || fail "the third circuit does not have three hops"
expect_log "${third_path[1]}" "Processed 'truncate', replying."
expect_count "${third_path[2]}" "Received for circID" $((destroys[${third_path[2]}] + 1))
expect_log C "A hop truncated circuit $third (reason 3); closing the whole circuit."
expect_log C "Testing: circuit $third is closed."
# The client's own DESTROY then reaches the first hop.
expect_count "${third_path[0]}" "Received for circID" $((destroys[${third_path[0]}] + 1))

# TAP: CREATE to the first hop and EXTEND beyond it.
write_config T
{
    echo "UseNMoxHandshake 0"
    echo "FastFirstHopPK 0"
    echo "__DisablePredictedCircuits 1"
} >>"$tmp/T/zovor"
start T "open"
expect_log T "First hop: finished sending CREATE cell to"
expect_count T "with EXTEND carrying a TAP handshake." 2
expect_log T "stays open with 3 hops:"
(($(log_count T "CREATE_FAST") == 0)) || fail "the TAP client used CREATE_FAST"
(($(log_count T "EXTEND2") == 0)) || fail "the TAP client used EXTEND2"

no_errors C T "${relays[@]}"
for name in C T "${relays[@]}"; do
    ! grep -F "[warn]" "$tmp/$name/log" | grep -vF -e "DirAuthority" -e "TestingMoxNetwork is set" \
        -e "SafeLogging" -e "are all undefined" || fail "$name logged a warning"
done
echo "PASS"
