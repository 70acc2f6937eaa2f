#!/usr/bin/env bash
# A client daemon at its socket cap: with a descriptor limit of 128 and ConnLimit 60 it may hold
# 95 sockets, and 110 SOCKS clients connect. The daemon answers as many as it can hold, warns
# once that it ran out, and then stays idle while the others wait in the listen queue: its
# processor time over a few seconds, read from /proc, stays far below what a loop that never
# sleeps would burn in them. When clients leave, the waiting ones are taken and answered.
# The clients are a python3 program of our own (socket_cap_clients.py).
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=daemon_helpers.sh
source "$here/daemon_helpers.sh"
daemon_test_begin socket_cap daemon.log clients.out
daemon_private_home

descriptor_limit=128
clients=110
to_close=40
watch_seconds=4

socks=$(freeport)
# An authority on loopback where nothing listens: the client's attempts to bootstrap end at once
# and never leave the machine.
unused=$(freeport)
cat >"$tmp/zovor" <<EOF
DataDirectory $tmp/data
SocksPort 127.0.0.1:$socks
ConnLimit 60
DirAuthority auth orport=$unused 127.0.0.1:$unused 0000000000000000000000000000000000000000
Log notice stdout
EOF

# The limit applies to the daemon only: the clients need more descriptors than it has.
(ulimit -n "$descriptor_limit" && exec "$MOX_BIN" -f "$tmp/zovor") >"$tmp/daemon.log" 2>&1 &
daemon_pid=$!
wait_for_loop "$daemon_pid" "$socks" || fail "the daemon's loop never answered"

python3 "$here/socket_cap_clients.py" "$socks" "$daemon_pid" "$clients" "$to_close" \
    "$watch_seconds" >"$tmp/clients.out" || fail "the clients ended with code $?"
cat "$tmp/clients.out"
figure() { awk -v k="$1" '$1 == k { print $2 }' "$tmp/clients.out"; }

kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon died"
at_cap=$(figure answered_at_cap)
(( at_cap > 0 && at_cap < clients )) || fail "$at_cap of $clients clients were answered: the cap did not hold"
grep -qF "Failing because we have" "$tmp/daemon.log" || fail "the daemon did not warn that it ran out of sockets"
(( $(grep -c "Failing because we have" "$tmp/daemon.log") == 1 )) || fail "the warning about sockets was not rate-limited"

# A loop that never sleeps burns a tick per tick of the clock; an idle daemon a handful.
ticks=$(figure cpu_ticks_at_cap)
budget=$(( $(figure ticks_per_second) * watch_seconds / 4 ))
(( ticks < budget )) || fail "the daemon used $ticks clock ticks of processor time in $watch_seconds s at its cap (budget $budget)"

# Every client that waited while the daemon was full is answered once others left.
after=$(figure answered_after)
(( after == clients - to_close )) || fail "$after of the $((clients - to_close)) remaining clients were answered after $to_close left"
(( $(figure still_waiting) == 0 )) || fail "clients still wait after sockets were freed"
echo "PASS: at its cap the daemon answered $at_cap of $clients clients, used $ticks ticks in $watch_seconds s, and took the rest once $to_close left"
