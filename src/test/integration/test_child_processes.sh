#!/usr/bin/env bash
# The daemon's own children and watches as real processes see them: a relay with PortForwarding
# runs the helper program with "-p" and "port:port" for its ORPort and DirPort, logs what the
# helper reports (non-printable bytes as ".") and notes that it ended; a node whose owning
# controller process goes away notices it at a poll and exits cleanly.
set -euo pipefail

# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"

# Nobody listens at the authority's port: no node links anywhere.
auth_orport=$(freeport)

# ---- The port-forwarding helper ----
cat >"$tmp/helper" <<'EOF'
#!/bin/sh
echo "args: $*" >&2
echo "mox-fw-helper tcp-forward 9001 9001 SUCCESS"
printf 'mox-fw-helper tcp-forward 9030 443 FAIL no\001router here\n'
echo "mox-fw-helper tcp-forward 0 9001 SUCCESS"
EOF
chmod 755 "$tmp/helper"
port_r=$(freeport)
dirport_r=$(freeport)
write_config R "$port_r" "NumCPUs 1" "DirPort 127.0.0.1:$dirport_r" "PortForwarding 1" \
    "PortForwardingHelper $tmp/helper"

# ---- The owning controller ----
sleep 300 &
owner=$!
trap 'kill "$owner" 2>/dev/null || true; cleanup' EXIT
write_config C "" "DisableNetwork 1" "__OwningControllerProcess $owner"

start R
start C
wait_for port_listens "$port_r" || fail "relay R never listened"
expect_log C "Successfully opened handle to process $owner; monitoring it."
kill "$owner"
wait "$owner" 2>/dev/null || true

expect_log R "Started port forwarding helper ($tmp/helper) with pid '"
expect_log R "Port forwarding helper says: args: -p $port_r:$port_r -p $dirport_r:$dirport_r"
expect_log R "Mox successfully forwarded TCP port '9001' to '9001'."
expect_log R "[warn] Mox was unable to forward TCP port '9030' to '443' ('no.router here'). Please make sure that your router supports port forwarding protocols (like NAT-PMP). Note that if '443' is your ORPort, your relay will be unable to receive inbound traffic."
expect_log R "[warn] mox-fw-helper sent us a string we could not parse (mox-fw-helper tcp-forward 0 9001 SUCCESS)."
expect_log R "Port forwarding helper terminated"
# Rerun only five minutes after its start: once in this test.
[[ $(log_count R "Started port forwarding helper") == 1 ]] || fail "the helper ran more than once"

# The monitor polls every 15 seconds; the node ends at the first poll after its owner.
wait_for process_gone "${pids[C]}" || fail "node C outlived its owning controller by 30 seconds"
status=0
wait "${pids[C]}" || status=$?
unset "pids[C]"
[[ $status == 0 ]] || fail "node C exited with $status after its owner went away"
log_has C "Monitored process $owner is dead." || fail "C never said its owner was dead"
log_has C "Owning controller process has vanished -- exiting now." ||
    fail "C never said why it exited"

stop R
no_errors R C
echo "PASS"
