# Sourced by the scripts that drive a client's ControlPort on a small network of real relays
# (stream_network.sh): checks the programs and tools they need, and starts the network with a
# client whose ControlPort takes cookie authentication.
#
# After start_control_network: control (the port), cookie_file, and stream_network.sh's values.

: "${MOX_BIN:?MOX_BIN must name the mox binary}"
: "${MOX_TEST_DIRDATA_BIN:?MOX_TEST_DIRDATA_BIN must name the directory generator}"
[[ -x $MOX_BIN ]] || { echo "FAIL: $MOX_BIN is missing" >&2; exit 1; }
[[ -x $MOX_TEST_DIRDATA_BIN ]] || { echo "FAIL: $MOX_TEST_DIRDATA_BIN is missing" >&2; exit 1; }
for tool in python3 curl; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 0; }
done

here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck source=relay_processes.sh
source "$here/relay_processes.sh"
# shellcheck source=stream_network.sh
source "$here/stream_network.sh"

# start_control_network [CLIENT-LINE...]: the network, with the given lines in the client's
# configuration too; returns once the client's ControlPort listens and its cookie is written.
start_control_network() {
    control=$(freeport)
    start_stream_network "ControlPort 127.0.0.1:$control" "CookieAuthentication 1" \
        "ClientRejectInternalAddresses 0" "UseEntryGuards 0" "$@"
    wait_alive listening "$control" || fail "the client never opened its ControlPort"
    cookie_file="$tmp/C/data/control_auth_cookie"
    wait_alive test -s "$cookie_file" || fail "the client wrote no cookie"
}
