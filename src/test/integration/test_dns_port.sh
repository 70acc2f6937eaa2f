#!/usr/bin/env bash
# The client's DNSPort against real dig: a port given without an address binds 127.0.0.1; an A
# query reaches the stream decision; MX is not implemented; a reverse lookup of a private address
# gets an error; with AutomapHostsOnResolve an onion name gets a virtual address. None of this
# needs the network: the only directory authority is a closed port on loopback, so the daemon's
# own attempts stay there too. Every dig has a hard time limit.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
command -v dig >/dev/null || { echo "SKIP: dig is not installed"; exit 0; }

# shellcheck source=daemon_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/daemon_helpers.sh"
daemon_test_begin dns_port dig.out daemon.log

port=$(free_udp_port)
[[ $port =~ ^[0-9]+$ ]] || fail "no free UDP port"
mkdir -p "$tmp/home" "$tmp/data-home"
# The DNSPort line names no address on purpose.
HOME="$tmp/home" XDG_DATA_HOME="$tmp/data-home" \
    "$MOX_BIN" DataDirectory "$tmp/data" SocksPort 0 DNSPort "$port" \
    DirAuthority "local orport=1 127.0.0.1:1 0000000000000000000000000000000000000000" \
    AutomapHostsOnResolve 1 SafeLogging 0 Log "debug file $tmp/debug.log" Log "notice stdout" \
    >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!

for _ in $(seq 100); do
    kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon exited early"
    grep -qF "Opening DNS listener on" "$tmp/daemon.log" && break
    sleep 0.1
done
grep -qF "Opening DNS listener on 127.0.0.1:$port" "$tmp/daemon.log" ||
    fail "the DNS listener did not open on 127.0.0.1:$port"
! grep -qF "not a loopback address" "$tmp/daemon.log" || fail "a loopback listener was warned about"

# ask ARGS...: one dig with a hard limit; its output in dig.out, the status word in $status
# (empty when no reply came).
ask() {
    status=""
    # A daemon under the sanitizers on a loaded machine can take seconds to answer.
    timeout 30 dig @127.0.0.1 -p "$port" +time=5 +tries=3 "$@" >"$tmp/dig.out" 2>&1 || true
    status=$(sed -n 's/.*status: \([A-Z]*\),.*/\1/p' "$tmp/dig.out" | head -n1)
}

# An MX question is not one the port answers.
ask host.test MX
[[ $status == NOTIMP ]] || fail "MX: status '$status', expected NOTIMP"
grep -q "flags:.* ra" "$tmp/dig.out" || fail "MX: the reply does not offer recursion"

# An A query becomes a stream and reaches the decision; whatever it decides, the daemon lives.
ask host.test A
grep -qF 'Passing request for "host.test" to rewrite_and_attach.' "$tmp/debug.log" ||
    fail "the A query did not reach the stream decision"
kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon died"

# A reverse lookup of a private address is answered with an error, and at once.
ask -x 192.168.0.1
[[ -n $status ]] || fail "reverse lookup of 192.168.0.1: no reply"
[[ $status != NOERROR ]] || fail "reverse lookup of 192.168.0.1 succeeded"

# An onion name, automapped: a virtual address from 127.192.0.0/10, without the network.
ask abcdefghijklmnop.onion A
grep -qF "Client asked for" "$tmp/debug.log" || fail "the onion query did not reach the rewrite"
[[ $status == NOERROR ]] || fail "onion name: status '$status', expected a virtual address"
answer=$(timeout 30 dig @127.0.0.1 -p "$port" +time=5 +tries=3 +short abcdefghijklmnop.onion A |
    head -n1)
[[ $answer =~ ^127\.([0-9]+)\.[0-9]+\.[0-9]+$ ]] || fail "onion name: answer '$answer'"
second=${BASH_REMATCH[1]}
((second >= 192 && second <= 255)) || fail "onion name: $answer is outside 127.192.0.0/10"

# Datagrams too short to be DNS leave the port working.
python3 -c 'import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); [s.sendto(b"x" * n, ("127.0.0.1", int(sys.argv[1]))) for n in (0, 3, 11)]' "$port"
ask host.test MX
[[ $status == NOTIMP ]] || fail "after short datagrams: status '$status'"
kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon died"

stop_daemon
echo "PASS"
