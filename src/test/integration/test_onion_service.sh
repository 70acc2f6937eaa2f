#!/usr/bin/env bash
# Onion services on the private network of scripts/network.sh, end to end: the relay that runs
# the network's own service wrote its hostname and curl reaches the web server through the
# ".onion" address; a separate service process with a basic-authorized and a stealth service is
# reached by a client that holds the right HidServAuth lines and refused to a client whose
# cookies are wrong; over nc, ADD_ONION NEW:BEST answers a ServiceID and a PrivateKey, a
# controller that asked for HS_DESC events sees the descriptor go up, the new service is
# reachable, and DEL_ONION removes it.
set -euo pipefail
: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_AUTHORITY_KEYS_BIN:?MOX_AUTHORITY_KEYS_BIN must name mox-authority-keys}"
: "${MOX_SOURCE_DIR:?MOX_SOURCE_DIR must name the source tree}"
for tool in python3 curl nc /usr/sbin/dnsmasq; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# freeport and wait_for.
# shellcheck source=daemon_helpers.sh
source "$here/daemon_helpers.sh"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mox_onion.XXXXXX")
net=$tmp/net
script=$MOX_SOURCE_DIR/scripts/network.sh
extra_pids=()
cleanup() {
    local p
    for p in "${extra_pids[@]}"; do
        kill -TERM "$p" 2>/dev/null || true
    done
    for p in "${extra_pids[@]}"; do
        wait "$p" 2>/dev/null || true
    done
    [[ -f $net/pids ]] && bash "$script" stop "$net" >/dev/null 2>&1 || true
    [[ -n ${MOX_KEEP_TMP:-} ]] || rm -rf "$tmp"
}
trap cleanup EXIT
fail() { fail_with_logs "$*" "$net"/*/log "$tmp"/*/log; }

export MOX_BIN MOX_AUTHORITY_KEYS_BIN
export MOX_NET_TIMEOUT=200 MOX_NET_LOG_LEVEL=info
bash "$script" start "$net" --relays 4 >"$tmp/start.out" 2>&1 ||
    { cat "$tmp/start.out" >&2; fail "the network did not start"; }
cat "$tmp/start.out"
endpoint() {
    awk -v k="$1" '$1 == k {print $2}' "$net/endpoints"
}
socks=$(endpoint SOCKS)
onion=$(endpoint ONION)
read -r _ _ web_port < <(grep "^web " "$net/nodes")
[[ $onion =~ ^http://[a-z2-7]{16}\.onion:80/$ ]] || fail "start printed the ONION line '$onion'"
grep -q "^onion service: reachable at " "$tmp/start.out" || fail "start did not reach its service"
[[ $(cat "$net/relay3/hs/hostname") == "$(sed -E 's|^http://([^:]*):.*|\1|' <<<"$onion")" ]] ||
    fail "the ONION line does not name the relay's hostname"

# fetch SOCKS URL: the page through the client, asked again for a bounded time while the
# client's port, the descriptor or the circuits are still on their way.
fetch() {
    local deadline=$((SECONDS + 150))
    while :; do
        curl --silent --max-time 40 --socks5-hostname "$1" "$2" && return 0
        ((SECONDS < deadline)) || return 1
        sleep 1
    done
}
fetch "$socks" "$onion" | grep -q "Hello from a web server" ||
    fail "no page from the network's onion service"
# The client cache now holds the descriptor it fetched, and a controller can read it back.
onion_id=$(sed -E 's|^http://([a-z2-7]{16})\.onion:.*|\1|' <<<"$onion")
client_ctl=$(awk '$1 == "CONTROL" {split($2, a, ":"); print a[2]}' "$net/endpoints")
timeout 30 python3 "$here/control_session.py" "$client_ctl" "$net/client/data/control_auth_cookie" \
    "GETINFO hs/client/desc/id/$onion_id" "GETINFO hs/client/desc/id/aaaaaaaaaaaaaaaa" \
    >"$tmp/hsdesc.out" 2>&1 || fail "the client's control port did not answer"
grep -q "^rendezvous-service-descriptor " "$tmp/hsdesc.out" ||
    fail "GETINFO hs/client/desc/id gave no descriptor: $(head -n 5 "$tmp/hsdesc.out")"
grep -q "^551 Not found in cache" "$tmp/hsdesc.out" ||
    fail "GETINFO hs/client/desc/id of an unknown service: $(tail -n 3 "$tmp/hsdesc.out")"

# node NAME LINE...: a further process of the network, its configuration the client's common
# lines with the given ones; its pid is stopped at the end.
node() {
    local name=$1
    shift
    mkdir -p "$tmp/$name"
    grep -vE "^(DataDirectory|Nickname|Log|SocksPort|DNSPort|ControlPort|CookieAuthentication) " \
        "$net/client/zovor" >"$tmp/$name/zovor"
    {
        echo "DataDirectory $tmp/$name/data"
        echo "Nickname $name"
        echo "Log info file $tmp/$name/log"
        printf '%s\n' "$@"
    } >>"$tmp/$name/zovor"
    "$MOX_BIN" -f "$tmp/$name/zovor" >"$tmp/$name/out" 2>&1 &
    extra_pids+=("$!")
}
await_file() { wait_for test -s "$1"; }

# A service process with one service per kind of client authorization.
svc_ctl=$(freeport)
node svc "SocksPort 0" "ControlPort 127.0.0.1:$svc_ctl" "CookieAuthentication 1" \
    "HiddenServiceDir $tmp/svc/basic" "HiddenServicePort 80 127.0.0.2:$web_port" \
    "HiddenServiceAuthorizeClient basic alice" \
    "HiddenServiceDir $tmp/svc/stealth" "HiddenServicePort 80 127.0.0.2:$web_port" \
    "HiddenServiceAuthorizeClient stealth bob"
# A service with authorized clients writes its one-line hostname first and its client lines
# after client_keys: wait for those.
wait_for grep -qs "# client: alice$" "$tmp/svc/basic/hostname" ||
    fail "the basic service wrote no client line to its hostname"
wait_for grep -qs "# client: bob$" "$tmp/svc/stealth/hostname" ||
    fail "the stealth service wrote no client line to its hostname"
await_file "$tmp/svc/data/control_auth_cookie" || fail "the service process wrote no cookie"
# A hostname line of an authorized service: ADDRESS COOKIE # client: NAME
read -r basic_addr basic_cookie _ < <(grep "# client: alice$" "$tmp/svc/basic/hostname")
read -r stealth_addr stealth_cookie _ < <(grep "# client: bob$" "$tmp/svc/stealth/hostname")
[[ $basic_addr =~ ^[a-z2-7]{16}\.onion$ && -n $basic_cookie ]] ||
    fail "the basic hostname file holds: $(cat "$tmp/svc/basic/hostname")"
[[ $stealth_addr =~ ^[a-z2-7]{16}\.onion$ && -n $stealth_cookie ]] ||
    fail "the stealth hostname file holds: $(cat "$tmp/svc/stealth/hostname")"
[[ $(stat -c %a "$tmp/svc/stealth") == 700 ]] || fail "the service directory is not private"
[[ $(stat -c %a "$tmp/svc/stealth/client_keys") == 600 ]] || fail "client_keys is not private"

# wrong_cookie COOKIE: one the service never issued, of the same kind: a character of the
# middle changed (the last ones carry the kind of authorization).
wrong_cookie() {
    local c=$1 ch
    ch=${c:10:1}
    [[ $ch == A ]] && ch=B || ch=A
    echo "${c:0:10}$ch${c:11}"
}
good_socks=$(freeport)
bad_socks=$(freeport)
node good "SocksPort 127.0.0.1:$good_socks" "HidServAuth $basic_addr $basic_cookie" \
    "HidServAuth $stealth_addr $stealth_cookie"
node bad "SocksPort 127.0.0.1:$bad_socks" "HidServAuth $basic_addr $(wrong_cookie "$basic_cookie")" \
    "HidServAuth $stealth_addr $(wrong_cookie "$stealth_cookie")"

fetch "127.0.0.1:$good_socks" "http://$basic_addr/" | grep -q "Hello from a web server" ||
    fail "the right basic cookie did not reach the basic service"
fetch "127.0.0.1:$good_socks" "http://$stealth_addr/" | grep -q "Hello from a web server" ||
    fail "the right stealth cookie did not reach the stealth service"
# Both services are up and published now: a wrong cookie is refused, not merely early. The
# basic descriptor is found but its introduction points do not open; the stealth one is
# published under ids that a wrong cookie does not give. Either way the client gives up once
# every responsible directory was asked, well before curl's bound.
for addr in "$basic_addr" "$stealth_addr"; do
    rc=0
    curl --silent --show-error --max-time 60 --socks5-hostname "127.0.0.1:$bad_socks" \
        "http://$addr/" >"$tmp/bad.out" 2>&1 || rc=$?
    [[ $rc != 0 ]] || fail "a wrong cookie reached $addr"
    [[ $rc != 28 ]] || fail "the client with a wrong cookie for $addr never gave up"
done
grep -q "Could not decrypt introduction points" "$tmp/bad/log" ||
    fail "the wrong basic cookie was not the reason of the refusal"

# ADD_ONION over nc, with a controller following the HS_DESC events on its own connection.
cookie_hex=$(python3 -c 'import sys; print(open(sys.argv[1], "rb").read().hex())' \
    "$tmp/svc/data/control_auth_cookie")
timeout 200 python3 "$here/control_session.py" "$svc_ctl" "$tmp/svc/data/control_auth_cookie" \
    "SETEVENTS HS_DESC" "@touch $tmp/subscribed" "@timeout 180" "@listen $tmp/done" \
    >"$tmp/events.out" 2>&1 &
events_pid=$!
extra_pids+=("$events_pid")
wait_for test -e "$tmp/subscribed" || fail "the events controller did not subscribe"
nc_control() {
    printf 'AUTHENTICATE %s\r\n%s\r\nQUIT\r\n' "$cookie_hex" "$1" |
        timeout 30 nc -N 127.0.0.1 "$svc_ctl" | tr -d '\r'
}
nc_control "ADD_ONION NEW:BEST Port=80,127.0.0.2:$web_port Flags=Detach" >"$tmp/add.out"
grep -qE "^250-PrivateKey=RSA1024:[A-Za-z0-9+/=]+$" "$tmp/add.out" ||
    fail "ADD_ONION gave no PrivateKey: $(cat "$tmp/add.out")"
added=$(sed -nE 's/^250-ServiceID=([a-z2-7]{16})$/\1/p' "$tmp/add.out")
[[ -n $added ]] || fail "ADD_ONION gave no ServiceID: $(cat "$tmp/add.out")"
# The other services of the process upload too: wait for this one's.
uploaded() { grep -qE "^650 HS_DESC UPLOADED $added " "$tmp/events.out"; }
for _ in $(seq 1800); do
    uploaded && break
    kill -0 "$events_pid" 2>/dev/null || break
    sleep 0.1
done
uploaded || fail "no HS_DESC UPLOADED event: $(cat "$tmp/events.out")"
grep -qE "^650 HS_DESC UPLOAD $added UNKNOWN " "$tmp/events.out" ||
    fail "no HS_DESC UPLOAD event for $added: $(cat "$tmp/events.out")"
fetch "$socks" "http://$added.onion/" | grep -q "Hello from a web server" ||
    fail "the service that ADD_ONION made is not reachable"

nc_control "DEL_ONION $added" >"$tmp/del.out"
grep -qx "250 OK" <(tail -n +2 "$tmp/del.out") || fail "DEL_ONION answered: $(cat "$tmp/del.out")"
nc_control "GETINFO onions/detached" >"$tmp/list.out"
! grep -q "$added" "$tmp/list.out" || fail "the service is still listed after DEL_ONION"
# Its introduction points went with it (its open rendezvous circuits stay, as the streams on
# them are their application's to close): once the service holds no introduction circuit of
# it, a new stream (of its own isolation, so that no open rendezvous circuit serves it) is
# refused instead of reaching the web server.
no_intro_circuits_left() {
    nc_control "GETINFO circuit-status" >"$tmp/circs.out"
    grep -q "^250 OK" "$tmp/circs.out" &&
        ! grep -q "PURPOSE=HS_SERVICE_INTRO .*REND_QUERY=$added" "$tmp/circs.out"
}
wait_for no_intro_circuits_left || fail "the service kept introduction circuits of $added"
rc=0
curl --silent --max-time 120 --socks5-hostname "$socks" --proxy-user "after-del:x" \
    "http://$added.onion/" >"$tmp/after_del.out" 2>&1 || rc=$?
[[ $rc != 0 ]] || fail "the service was still reachable after DEL_ONION"
[[ $rc != 28 ]] || fail "a stream to the removed service was never answered"
touch "$tmp/done"
wait "$events_pid" 2>/dev/null || true

blob=$(sed -nE 's/^250-PrivateKey=RSA1024:(.*)$/\1/p' "$tmp/add.out")
! grep -qF -- "${blob:0:40}" "$tmp/svc/log" "$tmp/svc/out" || fail "the private key reached the log"
echo "PASS"
