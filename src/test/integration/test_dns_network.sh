#!/usr/bin/env bash
# Names resolved through the network. The exit relay's resolver asks a local dnsmasq (on
# 127.0.0.71, never an outside server) that knows host.test as the web server's address; a client
# with a DNSPort answers dig's query for host.test with what the exit resolved, and a SOCKS
# request for the name is connected by the exit to the address it resolved.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_TEST_DIRDATA_BIN:?MOX_TEST_DIRDATA_BIN must name the directory generator}"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
[[ -x $MOX_TEST_DIRDATA_BIN ]] || { echo "FAIL: $MOX_TEST_DIRDATA_BIN is missing" >&2; exit 1; }
for tool in python3 curl dig /usr/sbin/dnsmasq; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done

here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=relay_processes.sh
source "$here/relay_processes.sh"
# shellcheck source=stream_network.sh
source "$here/stream_network.sh"

dns_addr=127.0.0.71
dnsmasq_pid=""
stop_dnsmasq() {
    [[ -z $dnsmasq_pid ]] || { kill "$dnsmasq_pid" 2>/dev/null || true; wait "$dnsmasq_pid" 2>/dev/null || true; }
    dnsmasq_pid=""
}
trap 'stop_dnsmasq; stop_http; cleanup' EXIT

mkdir -p "$tmp/www"
echo "hello by name" >"$tmp/www/index.html"
dns_port=$(free_udp_port "$dns_addr")
/usr/sbin/dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --pid-file= \
    -u root --listen-address="$dns_addr" --port="$dns_port" --address=/host.test/"$web_addr" \
    >"$tmp/dnsmasq.log" 2>&1 &
dnsmasq_pid=$!
wait_alive dig +short +time=1 +tries=1 @"$dns_addr" -p "$dns_port" host.test >/dev/null ||
    fail "dnsmasq never answered"
[[ $(dig +short +time=2 +tries=1 @"$dns_addr" -p "$dns_port" host.test) == "$web_addr" ]] ||
    fail "dnsmasq does not know host.test"
echo "nameserver $dns_addr:$dns_port" >"$tmp/resolv.conf"

exit_lines=("ServerDNSResolvConfFile $tmp/resolv.conf" "ServerDNSDetectHijacking 0")
exit_hosts='*'

client_dns_port=$(free_udp_port 127.0.0.1)
start_stream_network "ClientRejectInternalAddresses 0" "DNSPort 127.0.0.1:$client_dns_port" \
    "SocksTimeout 30 seconds"

# dig against the client: the answer comes from the exit's name server, through three relays.
answer=""
for _ in $(seq 6); do
    answer=$(timeout 40 dig +short +time=30 +tries=1 @127.0.0.1 -p "$client_dns_port" host.test) || true
    [[ -z $answer ]] || break
    sleep 1
done
[[ $answer == "$web_addr" ]] || fail "dig through the DNSPort answered '$answer', not $web_addr"
log_has R2 "Launching eventdns request for \"host.test\"" ||
    fail "the exit never asked its name server for host.test"

# A SOCKS request by name: the exit resolves it and connects.
out=$(timeout 60 curl -sS --max-time 50 --socks5-hostname "127.0.0.1:$socks_port" \
    "http://host.test:$http_port/index.html") || fail "curl by name failed: $out"
[[ $out == "hello by name" ]] || fail "curl by name got '$out'"

# A name the server does not know ends the request with a resolve failure, answered once.
if timeout 60 curl -sS --max-time 50 --socks5-hostname "127.0.0.1:$socks_port" \
    "http://nowhere.test:$http_port/" >"$tmp/nowhere.out" 2>&1; then
    fail "a name the exit cannot resolve was fetched"
fi
grep -q "(97)\|(7)" "$tmp/nowhere.out" || fail "unexpected curl error: $(cat "$tmp/nowhere.out")"
no_errors C R0 R1 R2
echo PASS
