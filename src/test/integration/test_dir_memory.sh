#!/usr/bin/env bash
# A directory authority on loopback with MaxMemInQueues at its 256 MB floor, flooded by peers
# that have proven nothing: sixteen 16 MiB uploads to paths that take far less are answered 400
# from their header blocks alone; twenty-four unfinished 16 MiB uploads to the vote path are
# held only up to the limit (the largest closed first, with a notice) while a small descriptor
# upload is still accepted; sixteen garbage 16 MiB detached signatures and a short garbage one
# are refused with 400. After each flood the resident memory comes back to within a few MiB of
# where it was.
set -euo pipefail

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_AUTHORITY_KEYS_BIN:?MOX_AUTHORITY_KEYS_BIN must name the authority key tool}"
: "${MOX_TEST_DIRDATA_BIN:?MOX_TEST_DIRDATA_BIN must name the directory generator}"
for bin in "$MOX_BIN" "$MOX_AUTHORITY_KEYS_BIN" "$MOX_TEST_DIRDATA_BIN"; do
    [[ -x $bin ]] || { echo "FAIL: $bin is missing" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "FAIL: curl is missing" >&2; exit 1; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=daemon_helpers.sh
source "$here/daemon_helpers.sh"
daemon_test_begin dir_memory out info.log headers flood

authority_files
orport=$(freeport)
dirport=$(freeport)
base="http://127.0.0.1:$dirport"
limit_mib=256
authority_config "$orport" "$dirport" memorytest "MaxMemInQueues $limit_mib MB"

# Under the address sanitizer freed memory would wait in its quarantine, which is not the
# daemon's doing: it is turned off for this process.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=0" \
    HOME="$tmp/home" XDG_DATA_HOME="$tmp/home" "$MOX_BIN" -f "$tmp/zovor" >"$tmp/out" 2>&1 &
daemon_pid=$!
up() {
    kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon exited early"
    curl -s -m 5 -o /dev/null "$base/robots.txt"
}
wait_for up || wait_for up || wait_for up || fail "the authority's DirPort did not come up"

rss_mib() { awk '/^VmRSS:/ {print int($2 / 1024)}' "/proc/$daemon_pid/status"; }
# flood ARGS...: runs the flood client against the DirPort; its report in $tmp/flood.
flood() {
    python3 "$here/flood_client.py" --port "$dirport" --pid "$daemon_pid" --timeout 120 "$@" \
        >"$tmp/flood" || fail "the flood client failed"
    kill -0 "$daemon_pid" 2>/dev/null || fail "the daemon died under the flood"
}
fact() { awk -v k="$1" '$1 == k {print $2; found = 1} END {if (!found) print 0}' "$tmp/flood"; }
status_count() { awk -v s="$1" '$1 == "status" && $2 == s {print $3; found = 1}
    END {if (!found) print 0}' "$tmp/flood"; }
# settled MAX_MIB: up to 30 seconds for the resident memory to be at most MAX_MIB.
settled() {
    for _ in $(seq 60); do
        (($(rss_mib) <= $1)) && return 0
        sleep 0.5
    done
    return 1
}
post_descriptor() {
    curl -s -m 20 -D "$tmp/headers" -o /dev/null -w '%{http_code}' --data-binary @"$tmp/desc" \
        "$base/mox/"
}

# Room for the allocator's own bookkeeping and the pages it keeps after a give-back.
slack_mib=12
# Under the address sanitizer each chunk carries red zones and rounds up to a larger size
# class, and the shadow adds an eighth: the same data takes about 1.4 times the memory.
# Its allocator gives pages back, but the shadow of what was held stays: an eighth.
held_factor_pct=100
shadow_mib=0
if ldd "$MOX_BIN" 2>/dev/null | grep -q libasan; then
    held_factor_pct=150
    shadow_mib=$((limit_mib * held_factor_pct / 100 / 8))
fi
sleep 2
baseline=$(rss_mib)
echo "resident before: $baseline MiB"

# A POST announcing more than its path takes is answered from the header block alone.
flood --count 1 --bytes 16777214 --post /mox/ --headers-only --hold 2
[[ $(status_count 400) == 1 ]] || fail "an oversized descriptor upload was not answered 400"
flood --count 16 --bytes 16777214 --post /mox/ --hold 1
peak=$(($(fact peak_kib) / 1024))
echo "16 oversized descriptor uploads: peak $peak MiB"
((peak <= baseline + slack_mib)) || fail "oversized descriptor uploads were read ($peak MiB)"
grep -q "Refusing a POST of 16777214 bytes" "$tmp/info.log" || fail "no line about the refusal"

# Unfinished vote uploads: held up to the limit, the largest closed first.
flood --count 24 --bytes 16777214 --post /mox/post/vote --hold 5 &
flood_pid=$!
sleep 1
[[ $(post_descriptor) == 200 ]] || fail "a descriptor upload during the flood was not accepted"
wait "$flood_pid" || fail "the flood client failed"
peak=$(($(fact peak_kib) / 1024))
echo "24 unfinished 16 MiB vote uploads: peak $peak MiB, $(fact closed) closed by the server"
((peak <= baseline + limit_mib * held_factor_pct / 100 + 2 * slack_mib)) ||
    fail "unfinished uploads held $peak MiB, more than the limit"
(($(fact closed) >= 8)) || fail "too few unfinished uploads were closed"
grep -q "directory connections that held .* bytes of unfinished requests" "$tmp/out" ||
    fail "no notice about the closed uploads"
settled $((baseline + slack_mib + shadow_mib)) || fail "memory was not given back ($(rss_mib) MiB)"
echo "after the unfinished uploads: $(rss_mib) MiB"

# Garbage detached signatures: refused with 400 whether long or short.
before=$(rss_mib)
flood --count 16 --bytes 16777214 --post /mox/post/consensus-signature --hold 1
peak=$(($(fact peak_kib) / 1024))
echo "16 garbage 16 MiB signature uploads: peak $peak MiB"
((peak <= before + slack_mib)) || fail "garbage signatures were held ($peak MiB)"
flood --count 1 --bytes 16777214 --post /mox/post/consensus-signature --headers-only --hold 2
[[ $(status_count 400) == 1 ]] || fail "a 16 MiB signature upload was not answered 400"
code=$(curl -s -m 10 -D "$tmp/headers" -o /dev/null -w '%{http_code}' \
    --data-binary 'consensus-digest 0000 but nothing else' "$base/mox/post/consensus-signature")
[[ $code == 400 ]] || fail "a short garbage signature upload got $code"
grep -q "Couldn't parse detached signatures" "$tmp/headers" || fail "the 400 gave no reason"
settled $((baseline + slack_mib + shadow_mib)) || fail "memory was not given back ($(rss_mib) MiB)"
echo "after the signature uploads: $(rss_mib) MiB"

[[ $(post_descriptor) == 200 ]] || fail "a descriptor upload after the floods was not accepted"
echo "PASS"
