#!/usr/bin/env bash
# The controller's circuit, stream, address and descriptor commands and GETINFO against a small
# network of real relays on loopback: three relays of which R2 is the exit, a client with a
# SocksPort and a ControlPort, and a local HTTP server. The controller builds a circuit along a
# path it names (EXTENDCIRCUIT), holds a curl stream back from the client (__LeaveStreamsUnattached)
# and attaches it to that circuit itself (ATTACHSTREAM), after which curl gets its page; it then
# redirects (and is refused a bad address), closes streams and circuits, maps addresses, starts
# a name resolution, changes a circuit's purpose, drops the guards and posts a descriptor, and
# reads circuit-status, stream-status, ns/all, config-text, version and address-mappings/all.
set -euo pipefail

here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=control_network.sh
source "$here/control_network.sh"

curl_pid=""
stop_curl() {
    [[ -n $curl_pid ]] || return 0
    kill "$curl_pid" 2>/dev/null || true
    wait "$curl_pid" 2>/dev/null || true
    curl_pid=""
}
trap 'stop_curl; stop_http; cleanup' EXIT

# Without entry guards the path bias accounting leaves the controller's own first hop alone: it
# is no guard of the client's.
mkdir -p "$tmp/www"
echo "attached by the controller" >"$tmp/www/index.html"
start_control_network "SocksTimeout 60 seconds"

# ctl STEP...: one authenticated controller connection; its output lands in $tmp/ctl.out.
ctl() {
    timeout 60 python3 "$here/control_session.py" "$control" "$cookie_file" "$@" \
        >"$tmp/ctl.out" 2>&1 || fail "the controller session failed: $*"
}
out_has() { grep -qE -- "$1" "$tmp/ctl.out" || fail "no reply matching '$1' to: $2"; }
# getinfo_has KEY REGEX: polls GETINFO KEY for at most 60 seconds until REGEX matches a line.
getinfo_has() {
    for _ in $(seq 120); do
        ctl "GETINFO $1"
        grep -qE -- "$2" "$tmp/ctl.out" && return 0
        sleep 0.5
    done
    fail "GETINFO $1 never matched '$2'"
}

# The stream that waits for the controller, from the last stream-status.
waiting_stream() {
    sed -n -E "s/^(250-stream-status=)?([0-9]+) NEW 0 $web_addr:$http_port$/\\2/p" "$tmp/ctl.out" |
        head -n 1
}

getinfo_has status/enough-dir-info "^250-status/enough-dir-info=1$"

# A circuit along a path of the controller's choosing.
ctl "EXTENDCIRCUIT 0 \$${fp[R1]},\$${fp[R2]}"
out_has "^250 EXTENDED [0-9]+$" "EXTENDCIRCUIT with a path"
circ=$(sed -n 's/^250 EXTENDED \([0-9]*\)$/\1/p' "$tmp/ctl.out")
getinfo_has circuit-status "^$circ BUILT \\\$${fp[R1]}~[^,]+,\\\$${fp[R2]}~[^ ]+ PURPOSE=GENERAL "

# The next stream waits for the controller, which attaches it to that circuit.
ctl "SETCONF __LeaveStreamsUnattached=1"
out_has "^250 OK$" "SETCONF __LeaveStreamsUnattached"
page="http://$web_addr:$http_port/index.html"
curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$socks_port" "$page" \
    >"$tmp/curl.out" 2>"$tmp/curl.err" &
curl_pid=$!
getinfo_has stream-status "^(250-stream-status=)?[0-9]+ NEW 0 $web_addr:$http_port$"
stream=$(waiting_stream)
ctl "ATTACHSTREAM $stream $circ"
out_has "^250 OK$" "ATTACHSTREAM to the built circuit"
rc=0
wait "$curl_pid" || rc=$?
curl_pid=""
((rc == 0)) || fail "curl failed after ATTACHSTREAM (curl $rc: $(cat "$tmp/curl.err"))"
grep -qF "attached by the controller" "$tmp/curl.out" || fail "curl got the wrong page"

# A second waiting stream: REDIRECTSTREAM refuses a bad address, takes a good one, and
# CLOSESTREAM ends it, so curl fails.
curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$socks_port" "$page" \
    >"$tmp/curl.out" 2>"$tmp/curl.err" &
curl_pid=$!
getinfo_has stream-status "^(250-stream-status=)?[0-9]+ NEW 0 $web_addr:$http_port$"
stream=$(waiting_stream)
ctl "REDIRECTSTREAM $stream bad\"host" "REDIRECTSTREAM $stream other.test 8080" \
    "GETINFO stream-status" "CLOSESTREAM $stream 1" "CLOSESTREAM $stream 1"
out_has '^512 Invalid address "bad"host"$' "REDIRECTSTREAM with a bad address"
out_has "^(250-stream-status=)?$stream NEW 0 other.test:8080$" "stream-status after REDIRECTSTREAM"
out_has "^552 Unknown stream \"$stream\"$" "CLOSESTREAM of a closed stream"
rc=0
wait "$curl_pid" || rc=$?
curl_pid=""
((rc != 0)) || fail "curl succeeded on a stream the controller closed"

# Addresses, resolutions, purposes, guards.
ctl "SETCONF __LeaveStreamsUnattached=0" "MAPADDRESS mapped.test=$web_addr 0.0.0.0=virt.test nope" \
    "GETINFO address-mappings/all" "GETINFO address-mappings/control" "RESOLVE name.test" \
    "EXTENDCIRCUIT 0 purpose=controller" "DROPGUARDS now" "DROPGUARDS"
out_has "^250-mapped.test=$web_addr$" "MAPADDRESS of a name"
out_has "^250-127\.[0-9.]+=virt.test$" "MAPADDRESS of a virtual address"
out_has "^512 syntax error: mapping 'nope' is not of expected form 'foo=bar'\.$" "MAPADDRESS nope"
out_has "^mapped.test $web_addr NEVER$" "address-mappings/all"
out_has "^250 EXTENDED [0-9]+$" "EXTENDCIRCUIT of a controller circuit"
out_has "^512 Too many arguments to DROPGUARDS$" "DROPGUARDS with an argument"
second=$(sed -n 's/^250 EXTENDED \([0-9]*\)$/\1/p' "$tmp/ctl.out")
ctl "SETCIRCUITPURPOSE $second purpose=general" "SETCIRCUITPURPOSE $second purpose=exit" \
    "CLOSECIRCUIT $circ" "CLOSECIRCUIT $circ"
out_has "^250 OK$" "SETCIRCUITPURPOSE"
out_has "^552 Unknown purpose \"purpose=exit\"$" "SETCIRCUITPURPOSE with a bad purpose"
out_has "^552 Unknown circuit \"$circ\"$" "CLOSECIRCUIT of a closed circuit"

# A descriptor the client already holds is valid; posting it again adds nothing new.
desc=$(awk '/^router /{on=1} on{print} on && /^-----END SIGNATURE-----/{exit}' \
    "$tmp/C/data/cached-descriptors")
[[ -n $desc ]] || fail "no descriptor in the client's cache"
ctl "+POSTDESCRIPTOR purpose=general cache=no
$desc
." "+POSTDESCRIPTOR purpose=nonsense
$desc
."
out_has "^25[01] " "+POSTDESCRIPTOR of a known descriptor"
out_has '^552 Unknown purpose "nonsense"$' "+POSTDESCRIPTOR with a bad purpose"

# GETINFO over the running client.
ctl "GETINFO version config-text" "GETINFO ns/all" "GETINFO circuit-status stream-status" \
    "GETINFO net/listeners/socks" "GETINFO nope version"
out_has "^250-version=[0-9]" "GETINFO version"
out_has "^250\+config-text=$" "GETINFO config-text"
out_has "^ControlPort 127.0.0.1:$control$" "config-text's lines"
out_has "^250\+ns/all=$" "GETINFO ns/all"
out_has "^r [^ ]+ [^ ]+ " "ns/all's entries"
out_has "^250-net/listeners/socks=\"127.0.0.1:$socks_port\"$" "GETINFO net/listeners/socks"
out_has '^552 Unrecognized key "nope"$' "GETINFO with an unknown key"
no_errors C
echo "PASS"
