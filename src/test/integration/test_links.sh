#!/usr/bin/env bash
# Links between real processes on loopback. Relay B listens; relay A and client C open links to
# it (told about B by its fingerprint through the testing-network hook MOX_TESTING_LINKS), and
# client D expects another identity there. A and B authenticate each other (v3, link protocol 4:
# CERTS, AUTH_CHALLENGE, AUTHENTICATE, NETINFO); C stays anonymous; every channel opens and
# PADDING and VPADDING pass both ways. Then a link initiator built on the TLS library alone opens
# the v1 and v2 handshakes that mox itself never starts, sends an odd-length VERSIONS cell, bad
# authentication certificates and a replayed AUTHENTICATE, and tries to renegotiate open links;
# and openssl s_client speaks to the ORPort.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_BUILD_DIR:?MOX_BUILD_DIR must name the build directory}"
initiator="$MOX_BUILD_DIR/src/test/mox_link_initiator"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
[[ -x $initiator ]] || { echo "FAIL: $initiator is missing" >&2; exit 1; }
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }

# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"

port_b=$(freeport)
port_a=$(freeport)
auth_orport=$port_b

# A node drops a link that is not open a keepalive period after its last write; the peer signs
# its side in between (the initiator below its AUTHENTICATE), which on a loaded machine can take
# more than a second.
keepalive_period=4
write_config B "$port_b"
write_config A "$port_a"
write_config C
write_config D

# The relay's identity comes from the daemon's own key path, kept in its data directory.
"$MOX_BIN" -f "$tmp/B/zovor" --list-fingerprint >"$tmp/B.fp.out" 2>&1 || fail "--list-fingerprint failed"
[[ -s $tmp/B/data/keys/secret_id_key ]] || fail "no identity key file"
[[ $(stat -c %a "$tmp/B/data/keys/secret_id_key") == 600 ]] || fail "the identity key file is not 0600"
fp_b=$(fingerprint_of B)
[[ $fp_b =~ ^[0-9A-F]{40}$ ]] || fail "bad fingerprint '$fp_b'"
grep -q "^nodeB ${fp_b:0:4} ${fp_b:4:4}" "$tmp/B.fp.out" || fail "--list-fingerprint printed another key"

start B
wait_for listening "$port_b" || fail "relay B never listened"
# A second start keeps the key.
[[ $(fingerprint_of B) == "$fp_b" ]] || fail "the identity changed across starts"

wrong_fp=0123456789ABCDEF0123456789ABCDEF01234567
start A "127.0.0.1:$port_b/$fp_b"
start C "127.0.0.1:$port_b/$fp_b"
start D "127.0.0.1:$port_b/$wrong_fp"

# Relay to relay: both sides authenticated.
expect_log A "Negotiated version 4 with 127.0.0.1:$port_b; Sending cells: CERTS"
expect_log A "Got some good certificates from 127.0.0.1:$port_b: Authenticated it."
expect_log A "Got an AUTH_CHALLENGE cell from 127.0.0.1:$port_b: Sending authentication"
expect_log A "OR connection is now open, using protocol version 4. Its ID digest is $fp_b."
fp_a=$(fingerprint_of A)
expect_log B "Waiting for AUTHENTICATE."
expect_log B "Looks good."
expect_log B "OR connection is now open, using protocol version 4. Its ID digest is $fp_a."
# Client to relay: the client shows nothing of itself.
expect_log C "Negotiated version 4 with 127.0.0.1:$port_b; Waiting for CERTS cell"
expect_log C "OR connection is now open, using protocol version 4. Its ID digest is $fp_b."
expect_log B "OR connection is now open, using protocol version 4. Its ID digest is 0000000000000000000000000000000000000000."
! log_has C "Sending authentication" || fail "the client authenticated"
# Every channel opened: one on A, one on C, two on B.
for n in A C; do
    expect_log $n 'from "opening" to "open"'
done
wait_for test "$(log_count B 'from "opening" to "open"')" -ge 2 || fail "B's channels did not both open"
# Padding both ways (the keepalives of a testing network carry both kinds).
for n in A B C; do
    expect_log $n "Got a PADDING cell"
    expect_log $n "Got a VPADDING cell"
done

# The wrong identity: refused, with the warning a client gives.
expect_log D "Tried connecting to router at 127.0.0.1:$port_b, but identity key was not as expected: wanted $wrong_fp but got $fp_b."
grep -F "identity key was not as expected" "$tmp/D/log" | grep -qF "[warn]" || fail "the mismatch was not a warning"
expect_log D "Received a bad CERTS cell from 127.0.0.1:$port_b: Problem setting or checking peer id"
expect_log D "Problem bootstrapping. Stuck at 10%: Finishing handshake with directory server. (Unexpected identity in router certificate; IDENTITY;"

# The initiator built on the TLS library alone. The v1 handshake needs the v1 ciphers, which a
# hardened TLS library may lack; the relay then carries links through the other generations.
generations=(v1 v2 v3)
if command -v openssl >/dev/null && ! openssl ciphers DHE-RSA-AES256-SHA >/dev/null 2>&1; then
    echo "SKIP: initiator mode v1: this TLS library has none of the v1 link ciphers"
    generations=(v2 v3)
fi
for mode in "${generations[@]}" odd-versions certs-expired certs-badsig auth-replay; do
    timeout 120 "$initiator" "$mode" 127.0.0.1 "$port_b" >"$tmp/initiator-$mode.out" 2>&1 ||
        fail "initiator mode $mode: $(cat "$tmp/initiator-$mode.out")"
done
for mode in "${generations[@]}"; do
    grep -q "renegotiation: refused" "$tmp/initiator-$mode.out" || fail "$mode: renegotiation not refused"
    grep -q "keepalive: PADDING seen" "$tmp/initiator-$mode.out" || fail "$mode: no keepalive"
done
grep -q "VPADDING seen" "$tmp/initiator-v3.out" || fail "v3: no VPADDING from the relay"
grep -q "1 certificate(s) before the renegotiation, 2 after" "$tmp/initiator-v2.out" ||
    fail "v2: the certificates were not sent in the renegotiation"
grep -q "relay VERSIONS lists 2 versions: 1 2" "$tmp/initiator-v2.out" || fail "v2: relay VERSIONS"
expect_log B "Negotiated version 2 with 127.0.0.1:"
expect_log B "using protocol version 2."
expect_log B "Received a VERSION cell with odd payload length 3; closing connection."
wait_for test "$(log_count B "The authentication certificate was not valid")" -ge 2 ||
    fail "the bad authentication certificates were not refused"
expect_log B "Certificate already expired."
initiator_id=$(sed -n 's/^identity //p' "$tmp/initiator-auth-replay.out")
expect_log B "Its ID digest is $initiator_id."
expect_log B "Received a bad AUTHENTICATE cell from 127.0.0.1:"
expect_log B ": Some field in the AUTHENTICATE cell body was not as expected"

# openssl s_client: a TLS 1.2 session with one 1024-bit link certificate, and the relay's
# VERSIONS and CERTS in answer to ours.
if command -v openssl >/dev/null; then
    echo | timeout 20 openssl s_client -connect "127.0.0.1:$port_b" -cipher 'DEFAULT@SECLEVEL=1' \
        >"$tmp/s_client.out" 2>&1 || true
    grep -q "Protocol  *: TLSv1.2" "$tmp/s_client.out" || fail "s_client: not TLS 1.2"
    grep -q "Server public key is 1024 bit" "$tmp/s_client.out" || fail "s_client: link key size"
    grep -qE "^ *0 s:CN ?= ?www\.[a-z0-9]+\.net" "$tmp/s_client.out" || fail "s_client: link certificate name"
    (printf '\x00\x00\x07\x00\x04\x00\x03\x00\x04'; sleep 3) |
        timeout 20 openssl s_client -connect "127.0.0.1:$port_b" -quiet -ign_eof \
            -cipher 'DEFAULT@SECLEVEL=1' >"$tmp/s_client.bin" 2>/dev/null || true
    got=$(od -An -tx1 -N14 "$tmp/s_client.bin" | tr -d ' \n')
    [[ $got == 0000070004000300040000000081 ]] || fail "s_client: relay answered $got"
fi

for n in D C A B; do
    stop $n
done
no_errors A B C D
echo "test_links: all checks passed"
