#!/usr/bin/env bash
# Circuits over a real link: a circuit client (the project's own circuit handshakes, bodies and
# relay-cell crypto, on a TLS link of its own) against mox relays on loopback, each with one
# worker thread.
# - Relay R answers CREATE_FAST and CREATE2 (nmox) with replies that complete the client's
#   handshakes; takes DROP, stream SENDME and RELAY_EARLY cells (a hundred DATA cells after them
#   still earn a circuit SENDME); passes eight RELAY_EARLY cells on a circuit and closes it on the
#   ninth; closes circuits on a circuit SENDME it never asked for and on a changed cell; ignores
#   a create request for a circuit in use; frees a circuit id at once on the client's DESTROY;
#   and answers a request for an nmox key it lacks with
#   a reply that fails the client's check.
# - Relay Q leaves no room for queueing delay (MaxOnionQueueDelay 0): a burst of requests of
#   which fewer than 50 must wait is still answered in full; a large burst is partly refused.
# - Relay S is held for six seconds while requests wait in its queue: the next request after
#   it resumes drops every request that waited 5 seconds or more with DESTROY reason 5, and the
#   others are answered.
set -euo pipefail


# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"
need_circuit_client

port_r=$(freeport)
port_q=$(freeport)
port_s=$(freeport)
auth_orport=$port_r
write_config R "$port_r" "NumCPUs 1"
# The queue checks need the relay's main thread to take requests faster than its one worker
# answers them: no debug lines there.
node_log="[*]info"
write_config Q "$port_q" "NumCPUs 1" "MaxOnionQueueDelay 0 msec"
write_config S "$port_s" "NumCPUs 1" "MaxOnionQueueDelay 120 seconds"
# S's main thread also logs to a pipe that a gate reads: when the gate sees 1000 requests
# waiting it stops reading, and S stops at its next few lines, before its one worker can take
# more than a handful of them (a stop sent from here after the log line comes too late: the
# worker may have emptied the queue by then). The gate shrinks the pipe to a page, so that S
# stops within a few lines.
echo "Log [or]info stdout" >>"$tmp/S/zovor"
gate() {
    python3 -c '
import fcntl, os, sys, time
marker, out, held, resume = sys.argv[1].encode(), sys.argv[2], sys.argv[3], sys.argv[4]
F_SETPIPE_SZ = 1031
fcntl.fcntl(0, F_SETPIPE_SZ, 4096)
tail, holding = b"", True
with open(out, "ab") as f:
    while True:
        chunk = os.read(0, 4096)
        if not chunk:
            break
        f.write(chunk)
        f.flush()
        if holding and marker in tail + chunk:
            holding = False
            open(held, "w").close()
            # Bounded: a test that failed meanwhile never says resume.
            for _ in range(1200):
                if os.path.exists(resume):
                    break
                time.sleep(0.05)
        tail = chunk[-len(marker):]
' "Queues now nmox=1000 " "$tmp/S.out" "$tmp/S.held" "$tmp/S.resume"
}
for n in R Q; do
    start $n
done
"$MOX_BIN" -f "$tmp/S/zovor" > >(gate) 2>&1 &
pids[S]=$!
declare -A port_of=([R]=$port_r [Q]=$port_q [S]=$port_s)
for n in R Q S; do
    wait_for listening "${port_of[$n]}" || fail "relay $n never listened"
    # The client reads the relay's nmox key from there; the workers make it when they start.
    wait_for test -s "$tmp/$n/data/keys/secret_onion_key_nmox" || fail "relay $n has no nmox key"
done

# burst NAME N [M]: the client's burst mode against relay NAME; prints its summary line.
burst() {
    local name=$1
    shift
    timeout 120 "$client" burst 127.0.0.1 "${port_of[$name]}" "$tmp/$name/data" "$@" \
        >"$tmp/burst-$name.out" 2>&1 || fail "burst against $name: $(cat "$tmp/burst-$name.out")"
    tail -n 1 "$tmp/burst-$name.out"
}
# field LINE NAME: the number after NAME in a summary line.
field() {
    awk -v k="$2" '{for (i = 1; i < NF; ++i) if ($i == k) print $(i + 1)}' <<<"$1"
}

# Handshakes and relay cells.
timeout 120 "$client" circuits 127.0.0.1 "$port_r" "$tmp/R/data" >"$tmp/circuits.out" 2>&1 ||
    fail "circuit client: $(cat "$tmp/circuits.out")"
expect_log R "(command 10, stream 0)."
expect_log R "(command 5, stream 7)."
expect_log R "Received too many RELAY_EARLY cells on circ"
expect_log R "Unexpected sendme cell from client. Closing circ (window 1000)."
expect_log R "Didn't recognize cell, but circ stops here! Closing circ."

# Admission. One worker holds 64 requests, so of 113 at once at most 49 wait: none is refused.
got=$(burst Q 113)
[[ $got == "created2 113 destroyed-5 0 destroyed-other 0 unanswered 0 bad-replies 0" ]] ||
    fail "113 requests with fewer than 50 waiting: $got"
got=$(burst Q 3000)
echo "3000 requests at once, no room for delay: $got"
[[ $(field "$got" destroyed-5) -gt 0 && $(field "$got" unanswered) == 0 &&
    $(field "$got" destroyed-other) == 0 ]] || fail "3000 requests with no room for delay: $got"
expect_log Q "Your computer is too slow to handle this many circuit creation requests!"

# Waiting. The relay is held while its queue is long; the requests queued before the hold have
# waited 6 seconds when it resumes, and the first request it takes after that finds them. The
# second burst is asked for before the relay resumes, so that requests still come once its
# clock has moved on.
mkfifo "$tmp/go"
timeout 120 "$client" burst 127.0.0.1 "$port_s" "$tmp/S/data" 10000 100 <"$tmp/go" \
    >"$tmp/burst-S.out" 2>&1 &
pids[client]=$!
exec 3>"$tmp/go"
wait_for test -e "$tmp/S.held" || fail "S never had 1000 requests waiting"
sleep 6
echo go >&3
exec 3>&-
: >"$tmp/S.resume"
wait "${pids[client]}" || fail "burst against S: $(cat "$tmp/burst-S.out")"
unset "pids[client]"
got=$(tail -n 1 "$tmp/burst-S.out")
dropped=$(field "$got" destroyed-5)
echo "10100 requests through a six-second hold: $got"
[[ $dropped -gt 0 && $(field "$got" created2) -gt 0 && $(field "$got" unanswered) == 0 &&
    $(field "$got" destroyed-other) == 0 ]] || fail "requests waiting through a stall: $got"
[[ $(log_count S "Circuit create request is too old; canceling due to overload.") == "$dropped" ]] ||
    fail "S dropped $(log_count S "too old") requests as too old, the client saw $dropped"

for n in R Q S; do
    stop $n
done
no_errors R Q S
echo "test_circuit_handshakes: all checks passed"
