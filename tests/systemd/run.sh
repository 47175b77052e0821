#!/usr/bin/env bash
# Checks the korvane package on a real systemd: boots a Debian 12 root file
# system in a systemd-nspawn container and works the service inside it as an
# operator would (install the .deb, config, validate, install, the unit's
# exposure by systemd-analyze security, the status line, uploads,
# quarantine, the metrics as Debian's node_exporter serves them, logs,
# restart/stop/start, a killed daemon, a frozen one (the watchdog),
# directories under /home and /tmp with an https API and validate --online,
# reboot, uninstall, purge).
#
#   tests/systemd/run.sh [--deb FILE] [--build-dir DIR] [--cache-dir DIR]
#                        [--restart-sec-step auto|on|off]
#
# Without --deb the package is made with cpack from the built tree in build/
# (scripts/test.sh builds it). Needs root and an amd64 Debian machine;
# installs debootstrap, systemd-container and the packing tools with apt-get
# when missing. The root file system is cached in ~/.cache/korvane-systemd
# (or KORVANE_SYSTEMD_CACHE) under a hash of its package list.
#
# The step "config away, restart, config back" (the daemon fails to start
# while its configuration is missing and comes back by itself once the file
# returns) needs RestartSec= in the unit: by default it runs only when the
# installed unit file has it; --restart-sec-step on|off (or
# KORVANE_SYSTEMD_RESTART_SEC_STEP) forces it.
set -euo pipefail
cd "$(dirname "$0")/../.."

case "${1:-}" in -h | --help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac
if [ "$(id -u)" -ne 0 ]; then
  echo "tests/systemd/run.sh: needs root (debootstrap, systemd-nspawn, cgroups)" >&2
  exit 2
fi
if [ "$(dpkg --print-architecture)" != amd64 ]; then
  echo "tests/systemd/run.sh: needs an amd64 Debian machine" >&2
  exit 2
fi

pkgs=(debootstrap systemd-container util-linux zstd python3 cmake dpkg-dev file)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "# installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

exec python3 tests/systemd/driver.py "$@"
