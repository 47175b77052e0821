#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config git
      libcurl4-openssl-dev libre2-dev libssl-dev libsqlite3-dev
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      clang-19 libclang-rt-19-dev
      curl openssl python3 systemd procps jq
      nginx tinyproxy iproute2)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
