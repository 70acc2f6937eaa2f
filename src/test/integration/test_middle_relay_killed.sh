#!/usr/bin/env bash
# A relay killed in the middle of a download, as a user behind curl sees it. Four relays of
# which R2 is the only exit, a client and a local HTTP server: curl reads a large file slowly
# (--limit-rate) through the SocksPort, so that the client holds data for it and keeps sending
# stream SENDMEs; the circuit's middle relay is killed with SIGKILL while the file arrives, in
# every other round while curl is stopped for a moment. What
# curl got is a true prefix of the file, no node logs a Bug line or an error, the killed relay
# starts again, and the next fetch arrives whole on a new circuit. Several rounds, since the
# moment of the kill falls differently each time.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_TEST_DIRDATA_BIN:?MOX_TEST_DIRDATA_BIN must name the directory generator}"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
[[ -x $MOX_TEST_DIRDATA_BIN ]] || { echo "FAIL: $MOX_TEST_DIRDATA_BIN is missing" >&2; exit 1; }
for tool in python3 curl cmp sha256sum; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done

here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=relay_processes.sh
source "$here/relay_processes.sh"
# shellcheck source=stream_network.sh
source "$here/stream_network.sh"
# A fourth relay, so that a circuit can still be built while the killed one is down.
relays=(R0 R1 R2 R3)
rounds=4
# The kill comes once curl has this much: by then the socket to curl is full, the client holds
# data that curl has not taken yet, and the stream's SENDMEs wait for it to drain.
kill_after_mib=8

mkdir -p "$tmp/www"
echo "hello through three relays" >"$tmp/www/index.html"
head -c $((32 * 1024 * 1024)) /dev/urandom >"$tmp/www/big.bin"
head -c $((1024 * 1024)) /dev/urandom >"$tmp/www/next.bin"
# The guard is never the relay killed: a client whose guards are all down waits minutes before it
# tries them again, which is not what this test is about.
start_stream_network "SocksTimeout 20 seconds" "EntryNodes relay0"

curl_pid=""
stop_curl() {
    [[ -n $curl_pid ]] || return 0
    kill "$curl_pid" 2>/dev/null || true
    kill -CONT "$curl_pid" 2>/dev/null || true
    wait "$curl_pid" 2>/dev/null || true
    curl_pid=""
}
trap 'stop_curl; stop_http; cleanup' EXIT

# fetch FILE LIMIT: FILE through the SocksPort into $tmp/FILE, within LIMIT seconds; curl's code
# in $rc.
fetch() {
    rc=0
    curl -sS --max-time "$2" --socks5-hostname "127.0.0.1:$socks_port" \
        "http://$web_addr:$http_port/$1" -o "$tmp/$1" 2>"$tmp/curl.err" || rc=$?
}
# fetch_whole FILE: FILE arrives intact; the first try may wait for a circuit to be built.
fetch_whole() {
    local try
    for try in 1 2 3; do
        fetch "$1" 90
        ((rc == 0)) && cmp -s "$tmp/$1" "$tmp/www/$1" && return 0
        echo "fetch $try of $1: curl $rc ($(cat "$tmp/curl.err"))"
    done
    fail "$1 did not arrive whole (curl $rc: $(cat "$tmp/curl.err"))"
}

# relay_of FINGERPRINT: the name of the relay with that identity.
relay_of() {
    local r
    for r in "${relays[@]}"; do
        [[ ${fp[$r]} == "$1" ]] && { echo "$r"; return 0; }
    done
    return 1
}
# middle_since LINE: the relay in the middle of the circuit that the client's log, after line
# LINE, says the last stream was attached to.
middle_since() {
    tail -n +"$1" "$tmp/C/log" | grep -A1 "Attaching apconn to circ" | grep -F "circ (length 3" |
        tail -n 1 | grep -oE '\$[0-9A-F]{40}' | sed -n '2{s/^\$//;p}'
}
# destroyed_since LINE: the client's log, after line LINE, says a DESTROY arrived.
destroyed_since() {
    tail -n +"$1" "$tmp/C/log" | grep -qF "command_process_destroy_cell(): Received for circID"
}
size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }
# larger_than FILE BYTES: FILE holds more than BYTES.
larger_than() { (($(size_of "$1") > $2)); }

fetch_whole index.html
for round in $(seq "$rounds"); do
    mark=$(($(wc -l <"$tmp/C/log") + 1))
    rm -f "$tmp/big.bin"
    curl -sS --max-time 60 --limit-rate 2M --socks5-hostname "127.0.0.1:$socks_port" \
        "http://$web_addr:$http_port/big.bin" -o "$tmp/big.bin" 2>"$tmp/curl.err" &
    curl_pid=$!
    wait_alive larger_than "$tmp/big.bin" $((kill_after_mib * 1024 * 1024)) ||
        fail "round $round: the download never got going"
    middle_fp=$(middle_since "$mark")
    [[ -n $middle_fp ]] || fail "round $round: the client's log names no circuit for the stream"
    middle=$(relay_of "$middle_fp") || fail "round $round: $middle_fp is none of the relays"
    [[ $middle != R2 && $middle != R0 ]] || fail "round $round: $middle is in the middle of the path"
    # In every other round curl stops reading while the relay dies, as a slow reader does at
    # its worst: the client holds data it cannot deliver and defers the stream's SENDMEs, and
    # curl takes that data once the circuit is already torn down. Four seconds fill the socket
    # to curl and the client's buffer behind it.
    paused=$((round % 2))
    if ((paused)); then
        kill -STOP "$curl_pid"
        sleep 4
    fi
    note=""
    ((paused)) && note=" (curl paused)"
    echo "round $round: killing $middle with $(size_of "$tmp/big.bin") bytes arrived$note"
    kill_mark=$(($(wc -l <"$tmp/C/log") + 1))
    kill -KILL "${pids[$middle]}"
    wait "${pids[$middle]}" 2>/dev/null || true
    unset "pids[$middle]"
    if ((paused)); then
        wait_for destroyed_since "$kill_mark" || echo "round $round: no DESTROY reached the client"
        kill -CONT "$curl_pid"
    fi

    rc=0
    wait "$curl_pid" || rc=$?
    curl_pid=""
    got=$(size_of "$tmp/big.bin")
    ((rc != 0)) || fail "round $round: curl reported the cut download as complete"
    ((got < $(size_of "$tmp/www/big.bin"))) || fail "round $round: the whole file arrived"
    cmp -s -n "$got" "$tmp/big.bin" "$tmp/www/big.bin" ||
        fail "round $round: the $got bytes that arrived are not the file's first"
    echo "round $round: curl $rc after $got bytes"

    start "$middle"
    wait_alive listening "${port[$middle]}" || fail "round $round: $middle did not start again"
    fetch_whole next.bin
    for n in C "${relays[@]}"; do
        ! grep -F "Bug:" "$tmp/$n/log" || fail "round $round: $n logged a Bug line"
    done
    no_errors C "${relays[@]}"
done
echo "PASS"
