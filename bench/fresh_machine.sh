#!/usr/bin/env bash
# Times a newcomer's first run on a fresh Debian 12 machine: a clean clone of
# the project in a booted bookworm container (systemd-nspawn, sharing this
# machine's network so apt-get reaches the mirror), then
#
#   ./scripts/demo.sh     package installation included
#   ./scripts/test.sh     right after it, in the same container
#
# and prints each one's wall time with the machine's load before and after
# (the container shares this machine's cores, so other work slows it), the
# time apt-get spent (from the container's /var/log/apt/history.log), the
# ctest summary, and whether the installs left a service enabled or running.
# The full outputs stay in $KORVANE_FRESH_CACHE/logs/.
#
#   bench/fresh_machine.sh [--rev REV] [--repo DIR] [--demo-only] [--keep] [--no-net-admin]
#
#   --rev REV        the commit to clone (default HEAD of --repo)
#   --repo DIR       the git repository to clone from (default this one)
#   --demo-only      stop after the demo
#   --keep           keep the container's root file system (its path is printed)
#   --no-net-admin   the test command as in a container without CAP_NET_ADMIN
#                    (its bounding set without it) and without /etc/hosts
#
# The fresh machine is a minbase bootstrap with what the project expects a
# newcomer's machine to have (compiler, CMake, GoogleTest, Google Benchmark,
# git, python3) and systemd to boot it; no ccache. It is made once with
# debootstrap from this machine's bookworm mirror and cached as a tarball in
# $KORVANE_FRESH_CACHE (default ~/.cache/korvane-fresh), named by a hash of
# its recipe. Needs root (debootstrap, systemd-nspawn, cgroups); installs
# debootstrap, systemd-container and zstd when missing. While the container
# runs, a service started inside listens on this machine's ports.
set -euo pipefail
cd "$(dirname "$0")/.."

repo=$PWD rev="" demo_only=0 keep=0 no_net_admin=0
while (($#)); do
  case "$1" in
    --rev) shift; rev=${1:?--rev takes a commit} ;;
    --repo) shift; repo=$(cd "${1:?--repo takes a directory}" && pwd) ;;
    --demo-only) demo_only=1 ;;
    --keep) keep=1 ;;
    --no-net-admin) no_net_admin=1 ;;
    -h | --help) sed -n '2,31p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
rev=$(git -C "$repo" rev-parse --verify "${rev:-HEAD}^{commit}")

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh_machine: needs root (debootstrap, systemd-nspawn, cgroups)" >&2
  exit 2
fi
host_tools=(debootstrap systemd-container zstd)
missing=()
for p in "${host_tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- The fresh machine's root file system, cached ---------------------------
recipe=1  # bump when the way the root is made changes
packages=(build-essential cmake libgtest-dev libbenchmark-dev git python3 systemd systemd-sysv dbus)
# The machine's own bookworm sources (main only), as a fresh install has them.
sources=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Created-By: Packages' | awk '$2 ~ /^bookworm/ && $3 == "main" {print "deb " $1 " " $2 " main"}' |
  sort -u)
mirror=$(awk '$3 == "bookworm" {print $2; exit}' <<<"$sources")
[ -n "$mirror" ] || { echo "fresh_machine: no 'bookworm main' in this machine's apt sources" >&2; exit 1; }
cache=${KORVANE_FRESH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane-fresh}
key=$(printf '%s\n' "$recipe" "${packages[@]}" "$sources" | sha256sum | cut -c1-16)
tarball=$cache/bookworm-$key.tar.zst
mkdir -p "$cache"

make_root() {  # make_root <dir>
  local root=$1
  debootstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" bookworm "$root" \
    "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log" >&2; return 1; }
  printf '%s\n' "$sources" >"$root/etc/apt/sources.list"
  echo fresh >"$root/etc/hostname"
  # Nothing downloaded yet: the first apt-get fetches indexes and packages
  # as on a new machine.
  rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*
  mkdir -p "$root/var/lib/apt/lists/partial"
}

exec 9>"$cache/.lock"
flock 9  # one run makes the root, the others wait for it
if [ ! -f "$tarball" ]; then
  echo "# making the fresh machine with debootstrap from $mirror (a few minutes)"
  making=$(mktemp -d "$cache/making-XXXXXX")
  make_root "$making/root"
  tar -C "$making/root" --numeric-owner --xattrs --xattrs-include='*' -I 'zstd -T0 -3' \
    -cf "$making/root.tar.zst" .
  mv "$making/root.tar.zst" "$tarball"
  rm -rf "$making"
fi
flock -u 9

# --- The container ------------------------------------------------------------
name=fresh-$$
work=$(mktemp -d "$cache/run-XXXXXX")
root=$work/root
logs=$cache/logs/$(date +%Y%m%d-%H%M%S)-${rev:0:8}
mkdir -p "$root" "$logs"
nspawn_pid="" init_pid=""
cgroups=()
# Without systemd as this machine's init, nothing gives nspawn a cgroup of
# its own for the container's systemd: make one per hierarchy.
if [ "$(cat /proc/1/comm)" != systemd ]; then
  if [ -e /sys/fs/cgroup/cgroup.controllers ]; then
    cgroups=("/sys/fs/cgroup/$name")
  else
    for h in unified systemd; do
      [ -e "/sys/fs/cgroup/$h/cgroup.procs" ] && cgroups+=("/sys/fs/cgroup/$h/$name")
    done
  fi
fi

inside() {  # inside <command...>: runs it in the container as a root login would
  nsenter -t "$init_pid" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
}

release_cgroups() {
  local top pids
  for top in "${cgroups[@]}"; do
    [ -d "$top" ] || continue
    for _ in $(seq 50); do
      mapfile -t pids < <(find "$top" -name cgroup.procs -exec cat {} + 2>/dev/null)
      ((${#pids[@]})) || break
      kill -KILL "${pids[@]}" 2>/dev/null || true
      sleep 0.2
    done
    find "$top" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
}

cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    if [ -n "$init_pid" ]; then timeout 10 nsenter -t "$init_pid" -a systemctl poweroff 2>/dev/null || true; fi
    for _ in $(seq 150); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  release_cgroups
  if ((keep)); then echo "# root kept: $root"; else rm -rf "$work"; fi
  echo "# logs: $logs"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tar -C "$root" --numeric-owner --xattrs --xattrs-include='*' -I zstd -xpf "$tarball"
git clone -q --no-checkout "$repo" "$root/root/korvane"
git -C "$root/root/korvane" checkout -q --detach "$rev"
echo "# fresh machine from $(basename "$tarball"), clone of $(git -C "$repo" log -1 --format='%h %s' "$rev" | cut -c1-72)"

for d in "${cgroups[@]}"; do mkdir -p "$d"; done
(
  for d in "${cgroups[@]}"; do echo "$BASHPID" >"$d/cgroup.procs"; done
  exec systemd-nspawn -D "$root" -b --register=no --keep-unit -M "$name" --console=read-only
) </dev/null >"$logs/console.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 300); do
  init_pid=$(ps --ppid "$nspawn_pid" -o pid=,comm= | awk '$2 == "systemd" {print $1; exit}' || true)
  [ -n "$init_pid" ] && [ -S "/proc/$init_pid/root/run/systemd/private" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || { cat "$logs/console.log" >&2; exit 1; }
  sleep 0.2
done
[ -n "$init_pid" ] || { echo "fresh_machine: the container did not boot" >&2; exit 1; }
state=$(inside timeout 90 systemctl is-system-running --wait || true)
echo "# container booted ($state)"

load() { cut -d' ' -f1-3 /proc/loadavg; }

timed() {  # timed <label> <script>: runs it in the clone, prints wall time and load
  local label=$1 script=$2 start end status=0 before
  before=$(load)
  start=$(date +%s.%N)
  inside bash -c "cd /root/korvane && $script" >"$logs/$label.log" 2>&1 || status=$?
  end=$(date +%s.%N)
  printf '%-5s %6.1f s  exit %d  load before %s, after %s\n' "$label" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')" "$status" "$before" "$(load)"
  return "$status"
}

outcome() {  # outcome <label>: ctest's summary, or the end of a failed run's output
  if grep -q 'tests passed' "$logs/$1.log"; then
    sed -n '/tests passed/,$p' "$logs/$1.log"
  else
    echo "--- the end of $1's output"
    tail -n 40 "$logs/$1.log"
  fi
}

apt_times() {  # each apt-get run's time, from the container's apt history
  local line start="" command=""
  [ -f "$root/var/log/apt/history.log" ] || return 0
  while IFS= read -r line; do
    case "$line" in
      Start-Date:*) start=$(date -d "${line#Start-Date: }" +%s) ;;
      Commandline:*) command=${line#Commandline: } ;;
      End-Date:*)
        printf 'apt   %6d s  %s\n' $(($(date -d "${line#End-Date: }" +%s) - start)) "${command:0:100}" ;;
    esac
  done <"$root/var/log/apt/history.log"
}

status=0
timed demo ./scripts/demo.sh || { status=$?; outcome demo; }
if ((status == 0 && !demo_only)); then
  test_command=./scripts/test.sh
  if ((no_net_admin)); then
    inside rm -f /etc/hosts
    test_command="setpriv --bounding-set=-net_admin ./scripts/test.sh"
  fi
  timed test "$test_command" || status=$?
  outcome test
fi
apt_times
echo "# services after the installs (enabled / active):"
for unit in nginx tinyproxy cron logrotate.timer; do
  enabled=$(inside systemctl is-enabled "$unit" 2>/dev/null) || enabled=${enabled:-not installed}
  printf '  %-16s %s / %s\n' "$unit" "$enabled" "$(inside systemctl is-active "$unit" 2>/dev/null)"
done
# What the installs set up for themselves must be gone again.
for f in /usr/sbin/policy-rc.d /etc/systemd/system-preset; do
  if [ -e "$root$f" ]; then echo "# left behind: $f"; fi
done
exit "$status"
