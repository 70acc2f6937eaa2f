#!/usr/bin/env bash
# Floods from peers that have proven nothing, against a private network on loopback, with the
# resident memory of the process attacked before, during (the largest seen) and after each:
#   1. 500 unauthenticated connections to the client's ControlPort, each sending 1,000,000
#      bytes of a line without its newline;
#   2. 16 unfinished uploads of 16 MiB to the first authority's DirPort, as descriptors ("/mox/")
#      and as votes ("/mox/post/vote"; these are held up to the authority's MaxMemInQueues,
#      set here to its 256 MB floor);
#   3. 16 garbage detached signatures of 16 MiB to "/mox/post/consensus-signature".
# Every connection of a flood stays open a few seconds and then closes; "after" is the
# resident memory once it has settled (or at most 30 seconds later).
#
#   scripts/memory_attacks.sh [--relays N]
#
# MOX_BIN and MOX_AUTHORITY_KEYS_BIN as for network.sh (the release build by default);
# MOX_ATTACKS_KEEP keeps the files. Stops the network and exits by itself.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
flood_client=$root/src/test/integration/flood_client.py
n_relays=5
limit_mib=256

while (($#)); do
    case $1 in
    --relays)
        [[ ${2:-} =~ ^[0-9]+$ ]] || { echo "memory_attacks.sh: $1 wants a number" >&2; exit 2; }
        n_relays=$2
        shift 2
        ;;
    *) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    esac
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/mox-attacks.XXXXXX")
net=$dir/net
cleanup() {
    [[ -f $net/pids ]] && bash "$here/network.sh" stop "$net" >/dev/null 2>&1 || true
    if [[ -n ${MOX_ATTACKS_KEEP:-} ]]; then
        echo "memory_attacks.sh: files kept in $dir"
    else
        rm -rf "$dir"
    fi
}
trap cleanup EXIT

bash "$here/network.sh" start "$net" --relays "$n_relays" --exits 2 >"$dir/network.out" 2>&1 || {
    tail -n 30 "$dir/network.out" >&2
    echo "memory_attacks.sh: the network did not start" >&2
    exit 1
}

pid_of() { awk -v n="$1" '$1 == n {print $2}' "$net/pids" | tail -n 1; }
rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
alive() { kill -0 "$1" 2>/dev/null; }

# settle PID: waits until the resident memory stops falling (two samples a second apart within
# 0.2 MiB), at most 30 seconds, and prints it.
settle() {
    local last now
    last=$(rss_mib "$1")
    for _ in $(seq 30); do
        sleep 1
        now=$(rss_mib "$1")
        awk -v a="$last" -v b="$now" 'BEGIN { exit !(a - b < 0.2) }' && break
        last=$now
    done
    rss_mib "$1"
}

results=()
# attack LABEL NODE PORT ARGS...: one flood against NODE's PORT with the flood client's ARGS.
attack() {
    local label=$1 node=$2 port=$3 pid before peak after report
    shift 3
    pid=$(pid_of "$node")
    alive "$pid" || { echo "memory_attacks.sh: $node is not running" >&2; exit 1; }
    before=$(settle "$pid")
    report=$(python3 "$flood_client" --port "$port" --pid "$pid" --timeout 120 "$@")
    alive "$pid" || { echo "memory_attacks.sh: $node died under '$label'" >&2; exit 1; }
    peak=$(awk '$1 == "peak_kib" {printf "%.1f", $2 / 1024}' <<<"$report")
    after=$(settle "$pid")
    local answers
    answers=$(awk '$1 == "status" {printf "%s%s x%s", sep, $2, $3; sep = ", "}' <<<"$report")
    results+=("$(printf '%-46s %-6s %8s %8s %8s   closed by the server: %s%s' "$label" "$node" \
        "$before" "$peak" "$after" "$(awk '$1 == "closed" {print $2}' <<<"$report")" \
        "${answers:+; answers: $answers}")")
    echo "${results[-1]}"
}

read -r _ ctl_addr _ < <(grep '^CONTROL ' "$net/endpoints")
ctl_port=${ctl_addr##*:}
read -r _ dir_addr < <(grep '^DIR ' "$net/endpoints")
dir_port=${dir_addr##*:}

# The first authority's memory limit at its floor, so that held uploads meet it.
echo "MaxMemInQueues $limit_mib MB" >>"$net/auth0/zovor"
kill -HUP "$(pid_of auth0)"
sleep 2

printf '%-46s %-6s %8s %8s %8s   (MiB)\n' attack node before during after
attack "500 x 1,000,000-byte control lines" client "$ctl_port" --count 500 --bytes 1000000 \
    --hold 3
attack "16 x unfinished 16 MiB POST /mox/" auth0 "$dir_port" --count 16 --bytes 16777214 \
    --post /mox/ --hold 3
attack "16 x unfinished 16 MiB POST /mox/post/vote" auth0 "$dir_port" --count 16 \
    --bytes 16777214 --post /mox/post/vote --hold 3
attack "16 x garbage 16 MiB consensus-signature" auth0 "$dir_port" --count 16 \
    --bytes 16777214 --post /mox/post/consensus-signature --hold 3

echo
echo "auth0's notices during the floods:"
grep -E "low on memory|Refusing a POST|signature" "$net/auth0/log" | tail -n 8 | sed 's/^/  /' || true
