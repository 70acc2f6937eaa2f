#!/usr/bin/env bash
# A soak of the private network: many concurrent downloads through one client while relays are
# stopped and restarted at random, one relay's data directory is full and another's state file
# cannot be written. Prints its figures; exits non-zero when a check fails.
#
#   scripts/soak.sh [--relays N] [--exits N] [--downloads N] [--minutes M]
#
# Defaults: 30 relays, 8 of them exits, 200 concurrent downloads, 10 minutes. Needs root (a
# tmpfs and a read-only bind mount stand for the full disk and the unwritable file). MOX_BIN and
# MOX_AUTHORITY_KEYS_BIN as for network.sh; MOX_SOAK_RELAY_LINES adds lines to every relay's
# configuration; MOX_SOAK_KEEP keeps the files.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
n_relays=30
n_exits=8
n_downloads=200
minutes=10
mem_limit_mb=256

while (($#)); do
    case $1 in
    --relays | --exits | --downloads | --minutes)
        [[ ${2:-} =~ ^[0-9]+$ ]] || { echo "soak.sh: $1 wants a number" >&2; exit 2; }
        case $1 in
        --relays) n_relays=$2 ;;
        --exits) n_exits=$2 ;;
        --downloads) n_downloads=$2 ;;
        --minutes) minutes=$2 ;;
        esac
        shift 2
        ;;
    *) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    esac
done
((n_relays >= 6)) || { echo "soak.sh: --relays wants 6 or more" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "soak.sh: run as root (it mounts a tmpfs)" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/mox-soak.XXXXXX")
net=$dir/net
full_relay=relay$((n_relays - 1))  # its data directory is a tmpfs that fills up
ro_relay=relay$((n_relays - 2))    # its state file is mounted read-only
mounts=()

cleanup() {
    local m
    for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
    [[ -f $net/pids ]] && bash "$here/network.sh" stop "$net" >/dev/null 2>&1 || true
    jobs -p | xargs -r kill 2>/dev/null || true
    if [[ -n ${MOX_SOAK_KEEP:-} ]]; then
        echo "soak.sh: files kept in $dir"
    else
        rm -rf "$dir"
    fi
}
trap cleanup EXIT

MOX_NET_RELAY_LINES="MaxMemInQueues $mem_limit_mb MB${MOX_SOAK_RELAY_LINES:+
$MOX_SOAK_RELAY_LINES}" \
    bash "$here/network.sh" start "$net" --relays "$n_relays" --exits "$n_exits"
MOX_BIN=${MOX_BIN:-$root/build/release/mox}
socks=$(awk '$1 == "SOCKS" {print $2}' "$net/endpoints")
web=$(awk '$1 == "WEB" {print $2}' "$net/endpoints")

# ---- Processes ----

pid_of() { awk -v n="$1" '$1 == n {print $2}' "$net/pids" | tail -n 1; }
alive() { kill -0 "$(pid_of "$1")" 2>/dev/null; }

# stop_relay NAME SIGNAL: stops the relay and waits until it is gone.
stop_relay() {
    local pid
    pid=$(pid_of "$1")
    kill "-$2" "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
}

start_relay() {
    "$MOX_BIN" -f "$net/$1/zovor" >>"$net/$1/out" 2>&1 </dev/null &
    echo "$1 $!" >>"$net/pids"
    # Its end is the soak's to judge, not the shell's to report.
    disown $!
}

keys_digest() { (cd "$net/$1/data/keys" && sha256sum -- * | sort); }

# ---- Faults ----

echo "soak: $full_relay gets a full data directory, $ro_relay an unwritable state file"
keys_digest "$full_relay" >"$dir/full.keys"
keys_digest "$ro_relay" >"$dir/ro.keys"
stop_relay "$full_relay" TERM
mv "$net/$full_relay/data" "$net/$full_relay/data.orig"
mkdir -m 700 "$net/$full_relay/data"
size_kb=$(($(du -sk "$net/$full_relay/data.orig" | cut -f1) + 1024))
mount -t tmpfs -o "size=${size_kb}k,mode=700" tmpfs "$net/$full_relay/data"
mounts+=("$net/$full_relay/data")
cp -a "$net/$full_relay/data.orig/." "$net/$full_relay/data/"
start_relay "$full_relay"
sleep 5
dd if=/dev/zero of="$net/$full_relay/data/filler" bs=64k status=none 2>/dev/null || true
echo "soak: $full_relay's data directory is full ($(df -k --output=avail "$net/$full_relay/data" | tail -n 1 | tr -d ' ') KiB left)"

state=$net/$ro_relay/data/state
[[ -f $state ]] || : >"$state"
mount --bind "$state" "$state"
mounts+=("$state")
mount -o remount,bind,ro "$state"

# ---- Load ----

head -c $((1024 * 1024)) /dev/urandom >"$net/www/blob.bin"
want=$(sha256sum "$net/www/blob.bin" | cut -d' ' -f1)
deadline=$((SECONDS + minutes * 60))
mkdir -p "$dir/results" "$dir/dl"

download_worker() {
    local i=$1 rc got
    while ((SECONDS < deadline)); do
        rc=0
        curl --silent --max-time 180 --socks5-hostname "$socks" -o "$dir/dl/$i" \
            "${web}blob.bin" || rc=$?
        if ((rc == 0)); then
            got=$(sha256sum "$dir/dl/$i" | cut -d' ' -f1)
            [[ $got == "$want" ]] && echo ok || echo bad-checksum
        else
            echo "rc$rc"
        fi
        rm -f "$dir/dl/$i"
    done >>"$dir/results/$i"
}

# Samples every relay's resident memory; the largest per relay is kept.
memory_sampler() {
    local name pid kb
    while ((SECONDS < deadline + 5)); do
        for ((j = 0; j < n_relays; j++)); do
            name=relay$j
            pid=$(pid_of "$name")
            kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null) || kb=""
            [[ -n $kb ]] && echo "$name $kb"
        done >>"$dir/memory"
        sleep 5
    done
}

# Stops relays at random (at most three at once, never the two with faults) and restarts each
# after 10 to 40 seconds.
declare -A down_until=()
: >"$dir/stopped"
chaos() {
    local name sig
    while ((SECONDS < deadline - 30)); do
        for name in "${!down_until[@]}"; do
            if ((SECONDS >= down_until[$name])); then
                start_relay "$name"
                unset "down_until[$name]"
                echo "restart $name" >>"$dir/chaos.log"
            fi
        done
        if ((${#down_until[@]} < 3)); then
            name=relay$((RANDOM % (n_relays - 2)))
            if [[ -z ${down_until[$name]:-} ]]; then
                sig=TERM
                ((RANDOM % 2)) && sig=KILL
                stop_relay "$name" "$sig"
                down_until[$name]=$((SECONDS + 10 + RANDOM % 31))
                echo "$name $(pid_of "$name")" >>"$dir/stopped"
                echo "stop $name $sig" >>"$dir/chaos.log"
            fi
        fi
        sleep $((10 + RANDOM % 11))
    done
    for name in "${!down_until[@]}"; do
        start_relay "$name"
        echo "restart $name" >>"$dir/chaos.log"
    done
}

echo "soak: $n_downloads concurrent downloads of 1 MiB for $minutes minutes; relays stop and restart at random"
workers=()
for ((i = 0; i < n_downloads; i++)); do
    download_worker "$i" &
    workers+=($!)
done
memory_sampler &
workers+=($!)
chaos
# Only the load's own jobs: restarted relays are children of this shell too.
wait "${workers[@]}"

# ---- Checks ----

failed=0
fail() { echo "soak: FAIL: $*"; failed=1; }

total=$(cat "$dir"/results/* | wc -l)
ok=$(cat "$dir"/results/* | grep -c '^ok$' || true)
bad=$(cat "$dir"/results/* | grep -c '^bad-checksum$' || true)
echo "soak: $total downloads, $ok complete with the right checksum ($((total ? 100 * ok / total : 0)) %)"
echo "soak: failures by curl exit code (97 SOCKS refusal, 52 closed before an answer, 18/56 cut mid-transfer, 28 timeout):"
cat "$dir"/results/* | grep '^rc' | sort | uniq -c | sort -rn | sed 's/^/  /' || true
((bad == 0)) || fail "$bad downloads completed with a wrong checksum"
((ok > 0)) || fail "no download completed"
# A code other than these means the client itself stopped answering or answered wrongly.
odd=$(cat "$dir"/results/* | grep '^rc' | grep -v -x -e rc97 -e rc18 -e rc56 -e rc52 -e rc28 | sort -u | tr '\n' ' ' || true)
[[ -z $odd ]] || fail "downloads failed with other errors: $odd"

# Every process that the soak did not stop still runs.
while read -r name pid; do
    [[ $(pid_of "$name") == "$pid" ]] || continue
    kill -0 "$pid" 2>/dev/null || fail "$name (pid $pid) ended on its own"
done <"$net/pids"
stops=$(grep -c '^stop ' "$dir/chaos.log" 2>/dev/null || true)
echo "soak: $stops relay stops and restarts"

peak=$(sort -k2,2n "$dir/memory" | tail -n 1)
echo "soak: largest relay memory: ${peak#* } KiB (${peak%% *}); limit $mem_limit_mb MiB"
while read -r name; do
    fail "$name used more memory than its MaxMemInQueues"
done < <(awk -v lim=$((mem_limit_mb * 1024)) '$2 >= lim {print $1}' "$dir/memory" | sort -u)

# The faults lost nothing: same keys, complete cached documents, and warnings instead of exits.
keys_digest "$full_relay" | cmp -s - "$dir/full.keys" || fail "$full_relay's keys changed"
keys_digest "$ro_relay" | cmp -s - "$dir/ro.keys" || fail "$ro_relay's keys changed"
for f in "$net/$full_relay"/data/cached-*consensus "$net/$full_relay"/data/cached-certs; do
    [[ -s $f ]] || continue
    tail -c 200 "$f" | grep -q -- '-----END SIGNATURE-----' || fail "$(basename "$f") of $full_relay is cut short"
done
alive "$full_relay" || fail "$full_relay ended"
alive "$ro_relay" || fail "$ro_relay ended"
echo "soak: $full_relay logged $(grep -c -i 'space' "$net/$full_relay/log" || true) warnings of a full disk;" \
    "$ro_relay $(grep -c -i 'state' "$net/$ro_relay/log" | head -n 1 || true) lines about its state file"

if ((failed)); then
    MOX_SOAK_KEEP=1
    echo "soak: failed"
    exit 1
fi
echo "soak: passed"
