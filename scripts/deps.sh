#!/usr/bin/env bash
# Installs the Debian packages korvane needs, only those missing and without
# recommended ones:
#
#   scripts/deps.sh          building the program and running the demo
#   scripts/deps.sh --test   that, and what the tests need besides (their
#                            servers and tools)
#   scripts/deps.sh --fuzz   that, and clang for the libFuzzer targets
#
# apt-get runs through sudo when not run as root. Services that come with
# newly installed packages (nginx, tinyproxy, a logrotate timer ...) are
# neither started nor enabled: the tests start their own servers, and a
# developer's machine should not gain system services from them. What was
# installed before keeps its state.
set -euo pipefail

# The configure step finds GoogleTest and Google Benchmark even for the demo
# (one configuration serves the demo and the tests), so they are here too.
pkgs=(build-essential cmake ninja-build pkg-config python3
      libcurl4-openssl-dev libre2-dev libssl-dev libsqlite3-dev libsystemd-dev
      libgtest-dev libgmock-dev libbenchmark-dev)
case "${1:-}" in
  "") ;;
  --test) pkgs+=(curl openssl procps iproute2 systemd jq nginx tinyproxy
                 prometheus-node-exporter) ;;
  --fuzz) pkgs+=(clang-19 libclang-rt-19-dev) ;;
  *) echo "deps: unknown argument: $1 (--test or --fuzz)" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "deps: installing ${missing[*]} needs root, and sudo is not installed:" \
      "run this as root, or install sudo first" >&2
    exit 1
  fi
  sudo=(sudo)
fi

# Debian's two switches for a package's first installation, set only for this
# apt-get run and only where the machine has none of its own: policy-rc.d
# denies starting a service (its maintainer scripts ask through invoke-rc.d
# and deb-systemd-invoke), and a systemd preset that disables everything
# keeps deb-systemd-helper from enabling units it installs for the first
# time. Upgrades and reinstalls of packages already on the machine are left
# alone: presets apply to first installations only, and restarts pass.
policy=/usr/sbin/policy-rc.d
preset_dir=/etc/systemd/system-preset
preset=$preset_dir/00-korvane-deps.preset
undo=()
restore() {
  ((${#undo[@]})) && "${sudo[@]}" rm -f "${undo[@]}"
  [ -n "${made_preset_dir:-}" ] && "${sudo[@]}" rmdir "$preset_dir" 2>/dev/null
  return 0
}
trap restore EXIT
trap 'exit 130' INT TERM HUP
if [ ! -e "$policy" ]; then
  undo+=("$policy")
  "${sudo[@]}" tee "$policy" >/dev/null <<'EOF'
#!/bin/sh
# Written by korvane's scripts/deps.sh for one apt-get run: deny starting services.
while [ "${1#--}" != "$1" ]; do
  [ "$1" = --list ] && exit 0
  shift
done
for action in $2; do
  case "$action" in start | "(start)") exit 101 ;; esac
done
exit 0
EOF
  "${sudo[@]}" chmod 755 "$policy"
fi
if [ ! -e "$preset" ]; then
  [ -d "$preset_dir" ] || { "${sudo[@]}" mkdir -p "$preset_dir"; made_preset_dir=1; }
  undo+=("$preset")
  echo 'disable *' | "${sudo[@]}" tee "$preset" >/dev/null
fi

echo "== Installing ${missing[*]}"
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300)
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
