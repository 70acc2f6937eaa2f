#!/usr/bin/env bash
# Client streams through three real relays on loopback, as an application sees them. A client
# with a SocksPort and a NATDPort, three relays of which R2 is the exit, and a local HTTP
# server: every SOCKS dialect of curl fetches a page; a 10 MiB file arrives intact; configured
# mappings (a name, a wildcard) rewrite the destination; a RESOLVE of a name under an automapped
# suffix is answered at once with a virtual address; a NATD line carries an HTTP request; and
# the client's own refusals (".exit" while AllowDotExit is off, port 0, onion names it cannot
# reach, a private address once ClientRejectInternalAddresses is switched on by a reload) are
# each answered exactly once with their SOCKS code. The expiry of mappings is left to the unit
# tests: the shortest one a client keeps lasts a minute.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_TEST_DIRDATA_BIN:?MOX_TEST_DIRDATA_BIN must name the directory generator}"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
[[ -x $MOX_TEST_DIRDATA_BIN ]] || { echo "FAIL: $MOX_TEST_DIRDATA_BIN is missing" >&2; exit 1; }
for tool in python3 curl nc sha256sum; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done

here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=relay_processes.sh
source "$here/relay_processes.sh"
# shellcheck source=stream_network.sh
source "$here/stream_network.sh"
probe() {
    python3 "$here/socks_probe.py" "$socks_port" "$@"
}

mkdir -p "$tmp/www"
echo "hello through three relays" >"$tmp/www/index.html"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$tmp/www/big.bin"
start_stream_network "ClientRejectInternalAddresses 0" "AllowDotExit 0" \
    "AutomapHostsOnResolve 1" "AutomapHostsSuffixes .automap.test" \
    "MapAddress mapped.test $web_addr" "MapAddress *.example.test $web_addr" \
    "SocksTimeout 20 seconds"

# run_curl ARGS...: curl through nothing but its arguments, with a hard time limit; the exit
# code lands in $rc, the body in $tmp/curl.out.
run_curl() {
    rc=0
    curl -sS --max-time "${curl_limit:-30}" "$@" >"$tmp/curl.out" 2>"$tmp/curl.err" || rc=$?
}
page="http://$web_addr:$http_port/index.html"

# The first stream waits for the client's first circuit.
curl_limit=90 run_curl --socks5-hostname "127.0.0.1:$socks_port" "$page"
((rc == 0)) || fail "the first fetch through the SocksPort failed (curl $rc: $(cat "$tmp/curl.err"))"
grep -qF "hello through three relays" "$tmp/curl.out" || fail "the first fetch got the wrong page"
grep -qF '"GET /index.html HTTP/1.1" 200' "$tmp/http.log" || fail "the HTTP server saw no request"

# Each dialect: the way a new user would name the proxy.
fetches=(
    "--socks5-hostname 127.0.0.1:$socks_port $page"
    "--socks5 127.0.0.1:$socks_port $page"
    "--socks4 127.0.0.1:$socks_port $page"
    "--socks4a 127.0.0.1:$socks_port $page"
    "--socks5-hostname 127.0.0.1:$socks_port http://mapped.test:$http_port/index.html"
    "--socks4a 127.0.0.1:$socks_port http://www.example.test:$http_port/index.html"
    "--socks5-hostname 127.0.0.1:$socks_port http://deep.name.example.test:$http_port/"
)
for args in "${fetches[@]}"; do
    # shellcheck disable=SC2086 # each entry is a word list
    run_curl $args
    ((rc == 0)) || fail "curl $args: exit $rc ($(cat "$tmp/curl.err"))"
    grep -qF "hello through three relays" "$tmp/curl.out" || fail "curl $args: wrong page"
done
# The mapped names reached the exit as the address they map to.
! log_has R2 "mapped.test" || fail "the exit saw the configured name instead of its mapping"
! log_has R2 "example.test" || fail "the exit saw a wildcard-mapped name"

# A large body arrives whole.
curl_limit=120 run_curl --socks5-hostname "127.0.0.1:$socks_port" \
    "http://$web_addr:$http_port/big.bin"
((rc == 0)) || fail "the 10 MiB fetch failed (curl $rc: $(cat "$tmp/curl.err"))"
[[ $(sha256sum <"$tmp/curl.out") == $(sha256sum <"$tmp/www/big.bin") ]] ||
    fail "the 10 MiB file arrived changed ($(stat -c %s "$tmp/curl.out") bytes)"

# NATD: the destination line, then the application's own bytes on the same connection. The
# input stays open until the page has come back (an early end of input would cut nc short),
# for at most a minute; nc is cut off after a bounded wait in any case.
{
    printf '[DEST %s %d]\n' "$web_addr" "$http_port"
    printf 'GET /index.html HTTP/1.0\r\n\r\n'
    for _ in $(seq 600); do
        grep -qF "hello through three relays" "$tmp/natd.out" 2>/dev/null && break
        sleep 0.1
    done
} | timeout 90 nc 127.0.0.1 "$natd_port" >"$tmp/natd.out" 2>&1 || true
grep -qF "hello through three relays" "$tmp/natd.out" || fail "no page through the NATDPort"

# Automapping: a RESOLVE under the suffix is answered at once from the virtual range, and the
# same name keeps its address. SOCKS 4a has no IPv6 answers: its address comes from
# 127.192.0.0/10; a SOCKS 5 port prefers IPv6 virtual addresses unless told otherwise.
read_answer() {
    local line
    line=$(probe "$@") || fail "probe $*: no reply"
    sed -n 's/.*address=\([^ ]*\).*/\1/p' <<<"$line"
}
in_net() {
    python3 -c 'import ipaddress, sys
sys.exit(ipaddress.ip_address(sys.argv[1]) not in ipaddress.ip_network(sys.argv[2]))' "$1" "$2" \
        2>/dev/null
}
virtual=$(read_answer 4a resolve host.automap.test 0)
in_net "$virtual" 127.192.0.0/10 || fail "automapped to $virtual, outside 127.192.0.0/10"
[[ $(read_answer 4a resolve host.automap.test 0) == "$virtual" ]] ||
    fail "a second RESOLVE of the automapped name got another address"
virtual6=$(read_answer 5 resolve other.automap.test 0)
in_net "$virtual6" fe80::/10 || fail "SOCKS 5 automapped to $virtual6, outside fe80::/10"
log_has C "Automapping \"host.automap.test\" to $virtual" || fail "the client did not log the automap"

# expect_refusal STATUS LOG-TEXT PROBE-ARGS...: one reply with STATUS, nothing after it, and
# the client's log says LOG-TEXT once more than before.
expect_refusal() {
    local status=$1 text=$2 before line
    shift 2
    before=$(log_count C "$text")
    line=$(probe "$@") || fail "probe $*: no reply ($line)"
    [[ $line == "status=$status address=- extra=0" ]] ||
        fail "probe $*: got '$line', expected status $status answered once"
    [[ -z $text ]] || wait_alive count_more C "$text" "$before" ||
        fail "the client never said: $text"
}
count_more() {
    (($(log_count "$1" "$2") > $3))
}
expect_refusal 1 'The  ".exit" notation is disabled' 5 connect "127.0.0.1.nodeR2.exit" 80
expect_refusal 91 'The  ".exit" notation is disabled' 4a connect "www.nodeR2.exit" 80
expect_refusal 1 "Application asked to connect to port 0. Refusing." 5 connect 127.0.0.1 0
expect_refusal 1 "Invalid onion hostname" 5 connect "not-an-id.onion" 80
# A well-formed onion name: the client would ask for its descriptor, but no directory of this
# network is responsible for one, so no answer can come and the stream is answered at once,
# and once, with "host unreachable".
expect_refusal 4 "Closing stream for 'aaaaaaaaaaaaaaaa.onion': hidden service is unavailable" \
    5 connect aaaaaaaaaaaaaaaa.onion 80

# The private-address rule, switched on by a reload.
echo "ClientRejectInternalAddresses 1" >>"$tmp/C/zovor"
kill -HUP "${pids[C]}"
expect_log C "Received reload signal (hup)"
sleep 1
expect_refusal 1 "Rejecting SOCKS request for anonymous connection to private address $web_addr" \
    5 connect "$web_addr" "$http_port"
# The warning is rate-limited; the SOCKS 4 refusal shows in its answer alone.
expect_refusal 91 "" 4 connect "$web_addr" "$http_port"
run_curl --socks5-hostname "127.0.0.1:$socks_port" "$page"
((rc != 0)) || fail "a private address was fetched after the reload"

no_errors C "${relays[@]}"
echo "PASS"
