#!/usr/bin/env bash
# The control port's circuit, stream, connection and bandwidth events as a controller sees them
# on a small network of real relays on loopback: three relays of which R2 is the exit, a client
# with a SocksPort and a ControlPort, and a local HTTP server. One controller listens from the
# client's start; another builds a circuit along a path it names, curl fetches a page through
# the SocksPort, and the circuit is closed. Every CIRC, STREAM, ORCONN, STREAM_BW and BW line
# the listener got must have the form these events are written in.
set -euo pipefail

here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=control_network.sh
source "$here/control_network.sh"

listener_pid=""
stop_listener() {
    [[ -n $listener_pid ]] || return 0
    kill "$listener_pid" 2>/dev/null || true
    wait "$listener_pid" 2>/dev/null || true
    listener_pid=""
}
trap 'stop_listener; stop_http; cleanup' EXIT

mkdir -p "$tmp/www"
echo "seen by the events" >"$tmp/www/index.html"
# The client stays off the network until the listener has subscribed: on a loaded machine it
# could otherwise open every OR connection before the listener asks for ORCONN.
await_socks=0
start_control_network "DisableNetwork 1"

# The listener: it asks for the events, must see three BW lines within five seconds, then
# prints whatever arrives until the script is done.
events="$tmp/events.out"
timeout 200 python3 "$here/control_session.py" "$control" "$cookie_file" \
    "SETEVENTS CIRC STREAM ORCONN BW STREAM_BW NEWCONSENSUS NS" "@touch $tmp/listening" \
    "@count 3 5 ^650 BW [0-9]+ [0-9]+$" "@touch $tmp/bw_seen" \
    "@timeout 180" "@listen $tmp/done" >"$events" 2>&1 &
listener_pid=$!
wait_alive test -e "$tmp/listening" || fail "the listener never subscribed"
grep -qx "250 OK" "$events" || fail "SETEVENTS was refused: $(cat "$events")"

ctl() {
    timeout 60 python3 "$here/control_session.py" "$control" "$cookie_file" "$@" \
        >"$tmp/ctl.out" 2>&1 || fail "the controller session failed: $*"
}
ctl "SETCONF DisableNetwork=0"
grep -qx "250 OK" "$tmp/ctl.out" || fail "SETCONF DisableNetwork=0 was refused: $(cat "$tmp/ctl.out")"
# Read from the kernel's tables: a probing connection would be a stream of its own.
wait_alive port_listens "$socks_port" || fail "the client never opened its SocksPort"
# seen REGEX WHAT: waits at most 60 seconds for an event line matching REGEX.
seen() {
    for _ in $(seq 120); do
        grep -qE -- "$1" "$events" && return 0
        kill -0 "$listener_pid" 2>/dev/null || break
        sleep 0.5
    done
    fail "no event $2 (wanted '$1'); the listener got: $(tail -n 40 "$events")"
}
# first_match SED-REGEX: the first capture of the first event line matching it.
first_match() { sed -n -E "s/$1/\\1/p" "$events" | head -n 1; }

for _ in $(seq 120); do
    ctl "GETINFO status/enough-dir-info"
    grep -qx "250-status/enough-dir-info=1" "$tmp/ctl.out" && break
    sleep 0.5
done
grep -qx "250-status/enough-dir-info=1" "$tmp/ctl.out" || fail "the client never had enough"

# The parts of the lines, as the events write them.
hex40="[0-9A-F]{40}"
long_name="\\\$$hex40([=~][A-Za-z0-9]{1,19})?"
when="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}"
flags="(BUILD_FLAGS=(ONEHOP_TUNNEL|IS_INTERNAL|NEED_CAPACITY|NEED_UPTIME)(,[A-Z_]+)* )?"
purpose="PURPOSE=[A-Z_]+( HS_STATE=[A-Z_]+)?( REND_QUERY=[a-z2-7]+)? TIME_CREATED=$when"
r1="\\\$${fp[R1]}[=~][A-Za-z0-9]{1,19}"
r2="\\\$${fp[R2]}[=~][A-Za-z0-9]{1,19}"

# A circuit along a path of the controller's choosing: LAUNCHED without a path, EXTENDED with
# the first hop, BUILT with both.
ctl "EXTENDCIRCUIT 0 \$${fp[R1]},\$${fp[R2]}"
circ=$(sed -n 's/^250 EXTENDED \([0-9]*\)$/\1/p' "$tmp/ctl.out")
[[ -n $circ ]] || fail "EXTENDCIRCUIT gave no circuit: $(cat "$tmp/ctl.out")"
seen "^650 CIRC $circ LAUNCHED ${flags}PURPOSE=GENERAL TIME_CREATED=$when$" "CIRC LAUNCHED"
seen "^650 CIRC $circ EXTENDED $r1 ${flags}PURPOSE=GENERAL TIME_CREATED=$when$" "CIRC EXTENDED"
seen "^650 CIRC $circ BUILT $r1,$r2 ${flags}PURPOSE=GENERAL TIME_CREATED=$when$" "CIRC BUILT"

# A stream through the SocksPort: NEW from curl's address, SENTCONNECT, SUCCEEDED and CLOSED on
# one circuit, and the bytes it moved.
target="127\\.0\\.0\\.2:$http_port"
curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$socks_port" \
    "http://$web_addr:$http_port/index.html" >"$tmp/curl.out" 2>"$tmp/curl.err" ||
    fail "curl failed: $(cat "$tmp/curl.err")"
grep -qF "seen by the events" "$tmp/curl.out" || fail "curl got the wrong page"
seen "^650 STREAM [0-9]+ NEW 0 $target SOURCE_ADDR=127\\.0\\.0\\.1:[0-9]+ PURPOSE=USER$" \
    "STREAM NEW"
stream=$(first_match "^650 STREAM ([0-9]+) NEW 0 $target .*")
seen "^650 STREAM $stream SENTCONNECT [1-9][0-9]* $target$" "STREAM SENTCONNECT"
on=$(first_match "^650 STREAM $stream SENTCONNECT ([0-9]+) .*")
seen "^650 STREAM $stream SUCCEEDED $on $target$" "STREAM SUCCEEDED"
seen "^650 STREAM $stream CLOSED $on $target REASON=(END REMOTE_REASON=)?[A-Z_]+$" \
    "STREAM CLOSED"
seen "^650 STREAM_BW $stream ([1-9][0-9]* [0-9]+|[0-9]+ [1-9][0-9]*)$" "STREAM_BW"
(($(grep -cE "^650 STREAM $stream CLOSED " "$events") == 1)) ||
    fail "the stream's close was reported more than once"

# The controller closes its circuit.
ctl "CLOSECIRCUIT $circ"
grep -qx "250 OK" "$tmp/ctl.out" || fail "CLOSECIRCUIT was refused: $(cat "$tmp/ctl.out")"
seen "^650 CIRC $circ CLOSED $r1,$r2 ${flags}PURPOSE=GENERAL TIME_CREATED=$when REASON=REQUESTED$" \
    "CIRC CLOSED"

# The client's OR connections: each connected one was launched first, under the same ID.
seen "^650 ORCONN ($long_name|127\\.0\\.0\\.1:[0-9]+) CONNECTED ID=[0-9]+$" "ORCONN CONNECTED"
while read -r conn_id; do
    grep -qE "^650 ORCONN ($long_name|127\\.0\\.0\\.1:[0-9]+) LAUNCHED ID=$conn_id$" "$events" ||
        fail "ORCONN $conn_id connected without being launched"
done < <(sed -n -E 's/^650 ORCONN .* CONNECTED ID=([0-9]+)$/\1/p' "$events")

wait_alive test -e "$tmp/bw_seen" || fail "fewer than three BW lines within five seconds"
touch "$tmp/done"
rc=0
wait "$listener_pid" || rc=$?
listener_pid=""
((rc == 0)) || fail "the listener ended with $rc: $(tail -n 20 "$events")"

# Every line of these events has its form; none is cut or merged with another.
check_all() {
    local bad
    bad=$(grep -E "^650 $1 " "$events" | grep -vE -- "$2" || true)
    [[ -z $bad ]] || fail "$1 lines out of form: $bad"
}
check_all CIRC "^650 CIRC [0-9]+ (LAUNCHED|BUILT|EXTENDED|FAILED|CLOSED)( ($long_name(,$long_name)* )?$flags$purpose)?( REASON=(DESTROYED REMOTE_REASON=)?[A-Z_0-9]+)?$"
check_all STREAM "^650 STREAM [0-9]+ (SENTCONNECT|SENTRESOLVE|SUCCEEDED|FAILED|CLOSED|NEW|NEWRESOLVE|DETACHED|REMAP) [0-9]+ [^ ]+:[0-9]+( REASON=(END REMOTE_REASON=)?[A-Z_0-9]+| SOURCE=(CACHE|EXIT))?( SOURCE_ADDR=[^ ]+:[0-9]+)?( PURPOSE=(DNS_REQUEST|DIR_UPLOAD|DIR_FETCH|USER))?$"
check_all ORCONN "^650 ORCONN ($long_name|127\\.0\\.0\\.1:[0-9]+|\\\$$hex40) (LAUNCHED|CONNECTED|FAILED|CLOSED|NEW)( REASON=[A-Z_]+)?( NCIRCS=[1-9][0-9]*)? ID=[0-9]+$"
check_all STREAM_BW "^650 STREAM_BW [0-9]+ [0-9]+ [0-9]+$"
check_all BW "^650 BW [0-9]+ [0-9]+$"
no_errors C
echo "PASS"
