# Sourced by the scripts that carry streams through real relays: a local HTTP server on
# $web_addr serving $tmp/www, three relays on the directory generator's keys (or the ones a
# script names in relays after sourcing this) of which R2 is the only exit (its policy accepts
# the HTTP server's port on $web_addr alone), and a client C with a SocksPort and a NATDPort on
# the generated directory. Needs relay_processes.sh first; MOX_BIN and MOX_TEST_DIRDATA_BIN must
# name the programs.
#
# After start_stream_network: http_port, socks_port, natd_port, and the relays' fingerprints.

relays=(R0 R1 R2)
declare -A port=() fp=()
http_pid=""

stop_http() {
    [[ -n $http_pid ]] || return 0
    kill "$http_pid" 2>/dev/null || true
    wait "$http_pid" 2>/dev/null || true
    http_pid=""
}
# The relays' cleanup, and the HTTP server's.
trap 'stop_http; cleanup' EXIT

# The web server listens on a loopback address that no relay runs on: a destination on a relay's
# own address would make that relay the stream's exit enclave, and the path one hop longer.
web_addr=127.0.0.2
# start_http: serves $tmp/www on a free port of $web_addr.
start_http() {
    mkdir -p "$tmp/www"
    http_port=$(freeport)
    python3 -m http.server --bind "$web_addr" --directory "$tmp/www" "$http_port" \
        >"$tmp/http.log" 2>&1 &
    http_pid=$!
    wait_alive listening "$http_port" "$web_addr" || fail "the HTTP server never listened"
}

# Lines that the exit's configuration gets too, and the addresses its policy accepts at the web
# server's port (a client sends a stream for a name only to an exit that accepts every address
# at the port).
exit_lines=()
exit_hosts=$web_addr
# start_stream_network [CLIENT-LINE...]: the HTTP server, the relays and the client, whose
# configuration gets the given lines too.
start_stream_network() {
    start_http
    local r
    pick_relay_ports
    local policy="accept $exit_hosts:$http_port,reject *:*"
    generate_network "$tmp/C/data" "--exit-policy=2:$policy"
    for r in "${relays[@]}"; do
        # Every relay knows the others from the same directory: an exit serves only streams
        # that come from a relay it knows.
        mkdir -p "$tmp/$r/data"
        cp "$tmp/C/data"/cached-* "$tmp/$r/data/"
    done
    for r in "${relays[@]}"; do
        if [[ $r == R2 ]]; then
            write_net_config R2 "${port[R2]}" "ExitRelay 1" "ExitPolicy $policy" \
                "ExitPolicyRejectPrivate 0" "${exit_lines[@]}"
        else
            write_net_config "$r" "${port[$r]}"
        fi
        start "$r"
    done
    await_relays

    socks_port=$(freeport)
    natd_port=$(freeport)
    write_net_config C "" "SocksPort 127.0.0.1:$socks_port" "NATDPort 127.0.0.1:$natd_port" "$@"
    start C
    # A client started with DisableNetwork opens its SocksPort only once the network is on.
    [[ ${await_socks:-1} == 0 ]] && return 0
    wait_alive listening "$socks_port" || fail "the client never opened its SocksPort"
}

