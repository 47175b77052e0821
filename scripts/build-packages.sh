#!/usr/bin/env bash
# Builds the Debian packages of korvane for amd64 (native) and arm64
# (cross-compiled for a Raspberry Pi 4/5 with a 64-bit OS) into dist/.
#
#   scripts/build-packages.sh [--smoke] [--install-check] [--arch amd64|arm64]
#
#   --smoke          then smoke-test each package and its build tree
#                    (scripts/smoke-test.sh; arm64 runs under qemu-user)
#   --install-check  then install the amd64 package on this machine with
#                    dpkg -i, run /usr/local/bin/korvane version, and purge
#                    it again with dpkg -P (refused when korvane is known to
#                    dpkg or /usr/local/bin/korvane exists)
#   --arch A         build (and test) only one architecture
#
# Installs what it needs with apt-get (through sudo when not root), adding
# the arm64 architecture to dpkg for the cross build. Build trees:
# build-pkg-amd64 and build-pkg-arm64 (Release, no tests or benchmarks).
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0 install_check=0 arches=(amd64 arm64)
while (($#)); do
  case "$1" in
    --smoke) smoke=1 ;;
    --install-check) install_check=1 ;;
    --arch)
      shift
      case "${1:-}" in amd64 | arm64) arches=("$1") ;; *) echo "--arch takes amd64 or arm64" >&2; exit 2 ;; esac
      ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

host_arch=$(dpkg --print-architecture)
if [ "$host_arch" != amd64 ]; then
  echo "build-packages: needs an amd64 Debian 12 machine (this one is $host_arch)" >&2
  exit 1
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
export DEB_BUILD_MAINT_OPTIONS=hardening=+all

# --- Build dependencies (idempotent: only missing packages are installed) ---
want_cross=0
for a in "${arches[@]}"; do [ "$a" = arm64 ] && want_cross=1; done
pkgs=(build-essential cmake ninja-build pkg-config dpkg-dev file python3 gzip man-db
      libcurl4-openssl-dev libre2-dev libssl-dev libsqlite3-dev libsystemd-dev)
if ((want_cross)); then
  pkgs+=(g++-aarch64-linux-gnu qemu-user-static binfmt-support
         libcurl4-openssl-dev:arm64 libre2-dev:arm64 libssl-dev:arm64 libsqlite3-dev:arm64
         libsystemd-dev:arm64)
fi
need_update=0
if ((want_cross)) && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "== Adding the arm64 architecture to dpkg"
  $SUDO dpkg --add-architecture arm64
  need_update=1
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== Installing ${missing[*]}"
  need_update=1
fi
((need_update)) && $SUDO apt-get update -qq
if ((${#missing[@]})); then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- Build and package ---
jobs=${KORVANE_JOBS:-$(nproc)}
mkdir -p dist

build_package() {  # build_package <arch>
  local arch=$1 dir=build-pkg-$1
  local extra=()
  [ "$arch" = arm64 ] && extra+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake")
  echo "== Building the $arch package in $dir"
  # Debian's hardening flags for the target (fortified functions, stack
  # protector, full RELRO with immediate binding); the optimisation level
  # stays the Release one and no debug information is built only to be
  # stripped again.
  local cxxflags="" w
  for w in $(DEB_HOST_ARCH=$arch dpkg-buildflags --get CPPFLAGS) \
    $(DEB_HOST_ARCH=$arch dpkg-buildflags --get CXXFLAGS); do
    case "$w" in -g | -O*) ;; *) cxxflags+=" $w" ;; esac
  done
  # Warnings stay visible but do not fail a release build: the optimiser's
  # flow analysis at -O3 reports false positives the debug builds never see.
  cmake -S . -B "$dir" -G Ninja "${extra[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_TESTS=OFF -DKORVANE_BUILD_BENCH=OFF \
    -DKORVANE_WERROR=OFF -DCMAKE_CXX_FLAGS="${cxxflags# }" \
    -DCMAKE_EXE_LINKER_FLAGS="$(DEB_HOST_ARCH=$arch dpkg-buildflags --get LDFLAGS)"
  # All: the real program and the test-paths one the smoke test runs.
  cmake --build "$dir" -j "$jobs"
  rm -rf "$dir/cpack"
  (cd "$dir" && cpack -G DEB -B "$PWD/cpack")
  local debs=("$dir"/cpack/korvane_*_"$arch".deb)
  [ -f "${debs[0]}" ] || { echo "build-packages: cpack made no $arch package" >&2; exit 1; }
  rm -f dist/korvane_*_"$arch".deb
  cp "${debs[0]}" dist/
}

for a in "${arches[@]}"; do build_package "$a"; done

echo
echo "== Packages"
for a in "${arches[@]}"; do
  for f in dist/korvane_*_"$a".deb; do
    printf '%s  %s bytes\n' "$f" "$(stat -c %s "$f")"
    dpkg-deb -f "$f" Depends | sed 's/^/  Depends: /'
  done
done

if ((smoke)); then
  for a in "${arches[@]}"; do
    echo
    echo "== Smoke test ($a)"
    scripts/smoke-test.sh "$a" "build-pkg-$a"
  done
fi

if ((install_check)) && [[ " ${arches[*]} " == *" amd64 "* ]]; then
  echo
  echo "== Install check (amd64, on this machine)"
  if dpkg-query -W korvane >/dev/null 2>&1 ||
    [ -e /usr/local/bin/korvane ]; then
    echo "build-packages: korvane is already installed here; skipping the install check" >&2
    exit 1
  fi
  deb=$(ls dist/korvane_*_amd64.deb)
  # Whatever happens, take the package off again. Purge, not just remove:
  # a removed package with a maintainer script stays listed by dpkg.
  trap '$SUDO dpkg -P korvane >/dev/null 2>&1 || true' EXIT
  $SUDO dpkg -i "$deb"
  out=$(/usr/local/bin/korvane version)
  echo "$out"
  grep -qx 'Architecture: linux/amd64' <<<"$out"
  dpkg-query -W -f='${Package} ${Version} ${Status}\n' korvane
  $SUDO dpkg -P korvane
  trap - EXIT
  if [ -e /usr/local/bin/korvane ] || dpkg-query -W korvane >/dev/null 2>&1; then
    echo "build-packages: korvane is still there after dpkg -P" >&2
    exit 1
  fi
  echo "install check: OK (installed, ran, purged)"
fi
