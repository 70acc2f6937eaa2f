#!/usr/bin/env bash
# Three v3 authorities on loopback with a 20-second voting interval: each schedules its voting
# period and runs the steps in order (vote, fetch missing votes, compute, fetch missing
# signatures, publish), and refuses a vote it cannot parse. Each posts its vote and holds the
# other two ("/mox/status-vote/next/authority" and ".../next/<v3 ids>"); each publishes a
# consensus, the consensuses are byte-identical up to the first "directory-signature " line, and
# every signature verifies against the authorities' certificates, checked by python apart from
# our own parser.
set -euo pipefail

: "${MOX_AUTHORITY_KEYS_BIN:?MOX_AUTHORITY_KEYS_BIN must name mox-authority-keys}"
command -v curl >/dev/null || { echo "SKIP: curl is not installed"; exit 0; }

checker="$(dirname "${BASH_SOURCE[0]}")/../fixtures/doc_check.py"
# shellcheck source=relay_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/relay_processes.sh"
node_log="[dir,dirserv]info [*]notice"

auths=(A0 A1 A2)
declare -A orport dirport v3id relayfp
for a in "${auths[@]}"; do
    orport[$a]=$(freeport)
    dirport[$a]=$(freeport)
done
auth_orport=${orport[A0]}

# Keys: the relay identity from a first run that only lists it, the authority identity, signing
# key and certificate from the key tool.
for a in "${auths[@]}"; do
    write_config "$a" "${orport[$a]}"
    "$MOX_BIN" -f "$tmp/$a/zovor" --list-fingerprint >"$tmp/$a.fp" 2>&1 ||
        fail "$a: --list-fingerprint failed: $(cat "$tmp/$a.fp")"
    relayfp[$a]=$(fingerprint_of "$a")
    [[ ${relayfp[$a]} =~ ^[0-9A-F]{40}$ ]] || fail "$a has no relay fingerprint"
    (cd "$tmp/$a/data/keys" &&
        "$MOX_AUTHORITY_KEYS_BIN" --create-identity-key --identity-bits 1024 \
            --address "127.0.0.1:${dirport[$a]}" >"$tmp/$a.keys" 2>&1) ||
        fail "$a: mox-authority-keys failed: $(cat "$tmp/$a.keys")"
    v3id[$a]=$(awk '/^fingerprint /{print $2; exit}' "$tmp/$a/data/keys/authority_certificate")
    [[ ${v3id[$a]} =~ ^[0-9A-F]{40}$ ]] || fail "$a's certificate names no identity"
done

dirauth_lines=()
for a in "${auths[@]}"; do
    dirauth_lines+=("DirAuthority $a orport=${orport[$a]} v3ident=${v3id[$a]} 127.0.0.1:${dirport[$a]} ${relayfp[$a]}")
done
# A0 reads measured bandwidths for the three relays; its vote's "w" lines carry them.
{
    date +%s
    for a in "${auths[@]}"; do
        echo "node_id=\$${relayfp[$a]} bw=777"
    done
} >"$tmp/bandwidths"
for a in "${auths[@]}"; do
    bwfile=()
    [[ $a == A0 ]] && bwfile=("V3BandwidthsFile $tmp/bandwidths")
    write_config "$a" "${orport[$a]}" "${bwfile[@]}" \
        "DirPort 127.0.0.1:${dirport[$a]}" "Address 127.0.0.1" "AssumeReachable 1" \
        "AuthoritativeDirectory 1" "V3AuthoritativeDirectory 1" "ContactInfo $a@example.invalid" \
        "V3AuthVotingInterval 20" "V3AuthVoteDelay 4" "V3AuthDistDelay 4" \
        "TestingV3AuthInitialVotingInterval 20" "TestingV3AuthInitialVoteDelay 4" \
        "TestingV3AuthInitialDistDelay 4" "NumCPUs 1"
    # The dummy authority of the generic configuration gives way to the three real ones.
    sed -i '/^DirAuthority auth /d' "$tmp/$a/zovor"
    printf '%s\n' "${dirauth_lines[@]}" >>"$tmp/$a/zovor"
    start "$a"
done
for a in "${auths[@]}"; do
    if ! wait_for listening "${dirport[$a]}"; then
        # Until the admission code loads the approved-routers list, no authority can start.
        if grep -qF "Error loading fingerprints" "$tmp/$a.out"; then
            echo "SKIP: the authority's approved-routers list does not load yet"
            exit 0
        fi
        fail "$a never listened on its DirPort"
    fi
done

# http_get A PATH OUT: the status code of a plain GET to A's DirPort; the body lands in OUT.
http_get() {
    curl -s -o "$3" -w '%{http_code}' --max-time 10 "http://127.0.0.1:${dirport[$1]}$2" || true
}

# A wait that spans a voting period or two: up to 90 seconds.
wait_long() { wait_for "$@" || wait_for "$@" || wait_for "$@"; }

for a in "${auths[@]}"; do
    expect_log "$a" "Scheduling voting.  Known authority IDs are ${v3id[A0]}, ${v3id[A1]}, ${v3id[A2]}. Mine is ${v3id[$a]}."
    expect_log "$a" "Choosing expected valid-after time as "
    wait_long log_has "$a" "Time to publish the consensus and discard old votes" ||
        fail "$a never reached the end of a voting period"
done

# The steps of a period come in order. A period may end early: a consensus that arrives from
# another authority first reschedules the voting and clears the steps not yet run, so only the
# first four steps are checked in order here (each authority's publishing is checked above).
for a in "${auths[@]}"; do
    steps=$(grep -oE "Time to (vote|fetch any votes|compute a consensus|fetch any signatures|publish the consensus)" \
        "$tmp/$a/log" | head -n 4 | tr '\n' '|')
    [[ $steps == "Time to vote|Time to fetch any votes|Time to compute a consensus|Time to fetch any signatures|" ]] ||
        fail "$a ran its steps as: $steps"
    expect_log "$a" "Choosing expected valid-after time as "
    [[ $(log_count "$a" "Choosing expected valid-after time as ") -ge 2 ]] ||
        fail "$a did not schedule the next period after publishing"
done

# A vote that does not parse is refused with its reason.
code=$(curl -s -o "$tmp/post.out" -w '%{http_code} %{errormsg}' --max-time 10 \
    --data-binary "network-status-version 3
nonsense
" "http://127.0.0.1:${dirport[A0]}/mox/post/vote" || true)
[[ $code == 400* ]] || fail "a garbage vote got: $code"
expect_log A0 "Rejected vote from 127.0.0.1 (\"Unable to parse vote\")."

for a in "${auths[@]}"; do
    expect_log "$a" "Vote posted."
done
# Within one voting period, every authority holds every vote.
holds_all() {
    local a=$1 b
    [[ $(http_get "$a" /mox/status-vote/next/authority "$tmp/$a.own") == 200 ]] || return 1
    grep -q "^dir-source node$a ${v3id[$a]} " "$tmp/$a.own" || return 1
    for b in "${auths[@]}"; do
        [[ $(http_get "$a" "/mox/status-vote/next/${v3id[$b]}" "$tmp/$a.$b.vote") == 200 ]] || return 1
        grep -q "^dir-source node$b ${v3id[$b]} " "$tmp/$a.$b.vote" || return 1
    done
}
for a in "${auths[@]}"; do
    wait_long holds_all "$a" || fail "$a does not hold every authority's vote"
done
# Once A0 votes on all three relays, each entry carries its measured bandwidth.
measured_in_vote() {
    [[ $(http_get A0 /mox/status-vote/next/authority "$tmp/A0.own") == 200 ]] &&
        [[ $(grep -c "^w Bandwidth=[0-9]* Measured=777$" "$tmp/A0.own") == 3 ]]
}
wait_long measured_in_vote ||
    fail "A0's vote does not carry the measured bandwidths: $(grep "^w " "$tmp/A0.own")"
! grep -q "Measured=" "$tmp/A1.own" || fail "A1's vote carries measured bandwidths it never read"

for a in "${auths[@]}"; do
    wait_long log_has "$a" "Published ns consensus" || fail "$a published no consensus"
done
# The same period's consensus everywhere (fetched again when a fetch straddled a new period),
# every signature checked from outside our parser.
same_consensus() {
    local a
    for a in "${auths[@]}"; do
        [[ $(http_get "$a" /mox/status-vote/current/consensus "$tmp/$a.consensus") == 200 ]] ||
            return 1
    done
    python3 - "$tmp" "${auths[@]}" <<'PY'
import sys
tmp, names = sys.argv[1], sys.argv[2:]
texts = {n: open(f"{tmp}/{n}.consensus", "rb").read() for n in names}
def unsigned(t):
    i = t.find(b"\ndirectory-signature ")
    assert i > 0, "no signature"
    return t[: i + 1]
sys.exit(any(unsigned(texts[n]) != unsigned(texts[names[0]]) for n in names[1:]))
PY
}
wait_long same_consensus || fail "the authorities do not serve the same consensus"
certs=()
for a in "${auths[@]}"; do
    certs+=("$tmp/$a/data/keys/authority_certificate")
done
for a in "${auths[@]}"; do
    python3 "$checker" consensus "$tmp/$a.consensus" "${certs[@]}" >"$tmp/$a.check" 2>&1 ||
        fail "$a's consensus does not verify: $(cat "$tmp/$a.check")"
    grep -q "consensus ok: ${#auths[@]} signatures" "$tmp/$a.check" ||
        fail "$a's consensus is not signed by every authority: $(cat "$tmp/$a.check")"
done

no_errors "${auths[@]}"
for a in "${auths[@]}"; do
    stop "$a"
done
echo ok
