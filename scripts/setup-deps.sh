#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and benchmark Mox.
# Packages already present are not touched; nothing runs when all are there.
set -euo pipefail
PKGS=(build-essential cmake ninja-build pkg-config ccache clang lld libclang-rt-14-dev
      libssl-dev openssl zlib1g-dev libevent-dev libsodium-dev
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      curl bind9-dnsutils knot-dnsutils socat netcat-openbsd iperf3 python3 procps
      tinyproxy dante-server microsocks dnsmasq-base passwd python3-cryptography xxd gnutls-bin)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update
  # The proxies the tests start themselves must not also start as system services.
  policy=/usr/sbin/policy-rc.d
  made_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    made_policy=yes
  fi
  rc=0
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" || rc=$?
  [ -n "$made_policy" ] && $SUDO rm -f "$policy"
  [ "$rc" -eq 0 ] || exit "$rc"
fi
