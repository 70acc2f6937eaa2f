#!/usr/bin/env bash
# A client that knows nothing but the DirAuthority lines bootstraps from a network on loopback.
# Four relays run on the directory generator's keys, each with the generated consensus,
# certificates and descriptors in its data directory and a DirPort; the first three play the
# authorities, so the DirAuthority lines name their addresses, ports and identities. The client
# starts on an empty data directory, fetches the consensus, the authority certificates and the
# microdescriptors it needs, stores them in its cached-* files, says it has enough directory
# information, and builds a circuit. Its directory requests travel through one-hop BEGIN_DIR
# tunnels to the relays' ORPorts, which the serving relays' logs show.
set -euo pipefail


node_log="[dir,circ,or,edge,protocol]debug [*]info"
# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"
need_generator

wait_for() {
    wait_alive "$@"
}

relays=(R0 R1 R2 R3)
declare -A port=() dirport=() fp=()
for r in "${relays[@]}"; do
    port[$r]=$(freeport)
    dirport[$r]=$(freeport)
done
# The generated directory goes to a scratch folder; every relay gets a copy, the client none.
generate_network "$tmp/gen" \
    "--dir-ports=${dirport[R0]},${dirport[R1]},${dirport[R2]},${dirport[R3]}"
grep -qF "127.0.0.1:${dirport[R0]} " "$tmp/authorities" ||
    fail "the DirAuthority lines do not name the serving relays: $(cat "$tmp/authorities")"
for r in "${relays[@]}"; do
    cp "$tmp/gen"/cached-* "$tmp/$r/data/"
    write_net_config "$r" "${port[$r]}" "DirPort 127.0.0.1:${dirport[$r]}" "AssumeReachable 1"
    start "$r"
done
await_relays
for r in "${relays[@]}"; do
    wait_alive listening "${dirport[$r]}" || fail "relay $r never opened its DirPort"
done

# start_client NAME [LINE...]: a client on an empty data directory with nothing but the
# DirAuthority lines and the testing network's options; a SocksPort makes it want circuits.
start_client() {
    local name=$1
    shift
    mkdir -p -m 700 "$tmp/$name/data"
    {
        echo "DataDirectory $tmp/$name/data"
        echo "TestingMoxNetwork 1"
        cat "$tmp/authorities"
        echo "Log $node_log file $tmp/$name/log"
        echo "Log notice stdout"
        echo "SafeLogging 0"
        echo "SocksPort 127.0.0.1:$(freeport)"
        echo "LearnCircuitBuildTimeout 0"
        printf '%s\n' "$@"
    } >"$tmp/$name/zovor"
    [[ -z $(ls -A "$tmp/$name/data") ]] || fail "$name's data directory is not empty"
    start "$name"
}
# bootstrapped NAME: the client said it can build circuits, then built one.
bootstrapped() {
    expect_log "$1" "Bootstrapped 80%: Connecting to the Mox network"
    expect_log "$1" "Mox has successfully opened a circuit. Looks like client functionality is working."
}
# stored NAME FILE...: the client wrote one of the files, not empty.
stored() {
    local name=$1 f
    shift
    for f in "$@"; do
        [[ -s $tmp/$name/data/$f ]] && return 0
    done
    return 1
}
# tunnelled: how many directory requests the relays took through BEGIN_DIR.
tunnelled() {
    local r n=0
    for r in "${relays[@]}"; do
        n=$((n + $(log_count "$r" "Opening local connection for anonymized directory exit")))
    done
    echo "$n"
}

# The default client: the microdescriptor consensus, the certificates and the microdescriptors.
start_client C
bootstrapped C
expect_log C "Launching microdesc bootstrap authority networkstatus consensus download."
expect_log C "Successfully loaded consensus."
expect_log C "Successfully loaded certificates from fetch."
expect_log C "Received answer to microdescriptor request (status 200"
for f in cached-microdesc-consensus cached-certs; do
    wait_for stored C "$f" || fail "C wrote no $f"
done
wait_for stored C cached-microdescs.new cached-microdescs || fail "C stored no microdescriptors"
for id in $(sed -n 's/.* v3ident=\([0-9A-F]*\) .*/\1/p' "$tmp/authorities"); do
    grep -qF "fingerprint $id" "$tmp/C/data/cached-certs" || fail "C lacks the certificate of $id"
done
# Each of the three fetches went through a one-hop tunnel to a relay's ORPort: the client made
# the tunnel, and a relay took the request into its own directory server.
expect_log C "Launching a one-hop circuit for dir tunnel."
(($(tunnelled) >= 3)) || fail "the relays took $(tunnelled) tunnelled directory requests"

# A client without microdescriptors: the full consensus and the relays' descriptors.
before=$(tunnelled)
start_client D "UseMicrodescriptors 0"
bootstrapped D
expect_log D "Successfully loaded consensus."
expect_log D "Successfully loaded certificates from fetch."
wait_for stored D cached-consensus || fail "D wrote no cached-consensus"
wait_for stored D cached-descriptors.new cached-descriptors || fail "D stored no descriptors"
(($(tunnelled) >= before + 3)) || fail "D's fetches did not go through tunnels"
! grep -qF "cached-microdesc" <(ls "$tmp/D/data") || fail "D fetched microdescriptors"

no_errors C D "${relays[@]}"
echo "PASS"
