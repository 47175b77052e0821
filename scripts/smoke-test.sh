#!/usr/bin/env bash
# Smoke-tests one built package and its build tree:
#
#   scripts/smoke-test.sh <arch> [build-dir] [package.deb]
#
#   arch       amd64 or arm64 (arm64 runs under qemu-aarch64-static)
#   build-dir  the package's build tree (default build-pkg-<arch>)
#   package    the .deb (default dist/korvane_*_<arch>.deb)
#
# Checks that:
#   1. the package holds /usr/local/bin/korvane and its documentation files
#      and nothing else; that program's 'korvane version' names the right
#      architecture and the package's version; the manual page renders
#      without warnings and has a part for every command 'korvane --help'
#      lists; the completions are what 'korvane completion <shell>' prints;
#      copyright is machine-readable and the changelog's entry is for the
#      package's version;
#   2. the build tree's test-paths program passes 'validate' on a fresh
#      configuration and, as 'korvane daemon', uploads a dropped incident
#      file to a local test API (body byte for byte as expected, bearer key
#      set), then exits 0 on SIGTERM.
# The test-paths program's configuration file lives in the build tree
# (<build-dir>/test-root/etc/talmora-korvane.json); a file already there is
# put back afterwards. Nothing outside the build tree and a temporary
# directory is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:?usage: scripts/smoke-test.sh amd64|arm64 [build-dir] [package.deb]}
builddir=${2:-build-pkg-$arch}
deb=${3:-}
if [ -z "$deb" ]; then
  debs=(dist/korvane_*_"$arch".deb)
  [ -e "${debs[0]}" ] || { echo "smoke: no dist/korvane_*_$arch.deb" >&2; exit 1; }
  deb=${debs[-1]}
fi
builddir=$(cd "$builddir" && pwd)
deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")

case "$arch" in
  amd64) run=() ;;
  # The loader and libraries are the multiarch arm64 ones (libc6:arm64 puts
  # the loader at /lib/ld-linux-aarch64.so.1). No "-L /usr/aarch64-linux-gnu":
  # that tree's loader comes from a different glibc build than the multiarch
  # libc.so.6 it would load, and the pair hangs on the first new thread.
  arm64) run=(qemu-aarch64-static) ;;
  *) echo "smoke: unknown architecture $arch" >&2; exit 2 ;;
esac

program=$builddir/test-paths/korvane
config=$builddir/test-root/etc/talmora-korvane.json
work=$(mktemp -d "${TMPDIR:-/tmp}/korvane-smoke.XXXXXX")
server_pid="" daemon_pid="" saved_config=""

cleanup() {
  # Leave no process behind and the build tree's config as it was.
  # (|| true: under set -e a failing wait here would end the trap early.)
  if [ -n "$daemon_pid" ]; then { kill -KILL "$daemon_pid"; wait "$daemon_pid"; } 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then { kill -TERM "$server_pid"; wait "$server_pid"; } 2>/dev/null || true; fi
  if [ -n "$saved_config" ]; then mv -f "$saved_config" "$config"; else rm -f "$config"; fi
  rm -rf "$work"
  return 0
}
trap cleanup EXIT

fail() {
  echo "smoke[$arch]: FAIL: $*" >&2
  for f in daemon.log api.out; do
    [ -s "$work/$f" ] && { echo "--- $f" >&2; cat "$work/$f" >&2; }
  done
  exit 1
}
step() { echo "smoke[$arch]: $*"; }

wait_for() {  # wait_for <seconds> <command...>: polls until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# 1. The package.
step "package $(basename "$deb")"
pkg_version=$(dpkg-deb -f "$deb" Version)
# A native version (no Debian revision) names its Debian changelog changelog.gz.
changelog=changelog.gz
[[ $pkg_version == *-* ]] && changelog=changelog.Debian.gz
want_files="./usr/local/bin/korvane
./usr/share/bash-completion/completions/korvane
./usr/share/doc/korvane/$changelog
./usr/share/doc/korvane/copyright
./usr/share/fish/vendor_completions.d/korvane.fish
./usr/share/lintian/overrides/korvane
./usr/share/man/man1/korvane.1.gz
./usr/share/zsh/vendor-completions/_korvane"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | LC_ALL=C sort)
[ "$files" = "$want_files" ] || fail "package holds:
$files
expected:
$want_files"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "package architecture is not $arch"
dpkg-deb -x "$deb" "$work/root"
korvane() { "${run[@]}" "$work/root/usr/local/bin/korvane" "$@"; }
version_out=$(korvane version) || fail "'korvane version' failed"
printf '    %s\n' "$version_out"
grep -qx "Architecture: linux/$arch" <<<"$version_out" || fail "wrong architecture line"
grep -qxF -e "korvane Version: v$pkg_version" -e "korvane Version: $pkg_version" <<<"$version_out" ||
  fail "program version does not match package version $pkg_version"

step "manual page, completions, copyright, changelog"
share=$work/root/usr/share
page=$share/man/man1/korvane.1.gz
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
  fail "man cannot render korvane.1: $warnings"
[ -z "$warnings" ] || fail "korvane.1 renders with warnings:
$warnings"
commands=$(korvane --help | sed -n '/^Available Commands:/,/^$/s/^  \([a-z]\S*\) .*/\1/p')
[ -n "$commands" ] || fail "'korvane --help' lists no commands"
for c in $commands; do
  zgrep -qxF ".SS \"korvane $c\"" "$page" || fail "the manual page has no part for '$c'"
done
for shell_file in bash:bash-completion/completions/korvane zsh:zsh/vendor-completions/_korvane \
  fish:fish/vendor_completions.d/korvane.fish; do
  shell=${shell_file%%:*} file=$share/${shell_file#*:}
  cmp -s "$file" <(korvane completion "$shell") ||
    fail "$file is not what 'korvane completion $shell' prints"
done
bash -n "$share/bash-completion/completions/korvane" || fail "the bash completion does not parse"
head -n 1 "$share/zsh/vendor-completions/_korvane" | grep -qx '#compdef korvane' ||
  fail "the zsh completion does not start with #compdef korvane"
head -n 1 "$share/doc/korvane/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
grep -q '^License: ' "$share/doc/korvane/copyright" || fail "copyright names no license"
zcat "$share/doc/korvane/$changelog" >"$work/changelog"
[ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$pkg_version" ] ||
  fail "the changelog's entry is not for version $pkg_version"

# 2. The daemon, against a local test API.
[ -x "$program" ] || fail "$program is missing (build the korvane_testpaths target)"
mkdir -p "$work/json" "$work/pdf" "$work/quarantine" "$(dirname "$config")"

step "starting the local test API"
python3 tests/e2e/apiserver.py --host 127.0.0.1 --port 0 >"$work/api.out" 2>&1 &
server_pid=$!
wait_for 10 test -s "$work/api.out" || fail "test API did not start"
port=$(head -n 1 "$work/api.out")

if [ -f "$config" ]; then
  saved_config=$work/saved-config.json
  cp -p "$config" "$saved_config"
fi
key="smoke-key-$RANDOM$RANDOM"
(
  umask 077
  cat >"$config" <<EOF
{
  "api_key": "$key",
  "api_url": "http://127.0.0.1:$port",
  "pdf_dir": "$work/pdf",
  "json_dir": "$work/json",
  "quarantine_dir": "$work/quarantine"
}
EOF
)

step "korvane validate"
"${run[@]}" "$program" validate >"$work/validate.out" 2>&1 ||
  { cat "$work/validate.out" >&2; fail "'korvane validate' rejected the configuration"; }

step "starting korvane daemon"
export TZ=Europe/Berlin
"${run[@]}" "$program" daemon >"$work/daemon.log" 2>&1 &
daemon_pid=$!
wait_for 30 grep -q 'msg="File watcher started"' "$work/daemon.log" ||
  fail "daemon did not start watching"

step "dropping an incident file"
cp tests/incident/data/worked_example.json "$work/json/incident.json"

requests() { python3 - "$port" <<'EOF'
import json, sys, urllib.request
with urllib.request.urlopen("http://127.0.0.1:%s/_ctl/requests" % sys.argv[1], timeout=5) as r:
    json.dump(json.load(r), sys.stdout)
EOF
}
arrived() { requests >"$work/requests.json" && [ "$(cat "$work/requests.json")" != "[]" ]; }
# 2 s debounce, then the upload; emulation makes it slower.
wait_for 30 arrived || fail "no request arrived at the test API"

python3 - "$work/requests.json" "$key" tests/incident/data/worked_example.body <<'EOF' ||
import base64, json, sys
reqs = json.load(open(sys.argv[1]))
key, want = sys.argv[2], open(sys.argv[3], "rb").read()
problems = []
if len(reqs) != 1:
    problems.append("expected 1 request, got %d" % len(reqs))
r = reqs[0]
headers = {k.lower(): v for k, v in r["headers"]}
if (r["method"], r["path"]) != ("PUT", "/api/incident/generic"):
    problems.append("request was %s %s" % (r["method"], r["path"]))
if headers.get("authorization") != "Bearer " + key:
    problems.append("Authorization is not the bearer key")
if not headers.get("content-type", "").startswith("application/json"):
    problems.append("Content-Type is %r" % headers.get("content-type"))
body = base64.b64decode(r["body_b64"])
if body != want:
    problems.append("body differs:\n  got  %s\n  want %s" % (body, want))
for p in problems:
    print("    " + p, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
  fail "the request is not the expected upload"
step "upload arrived: PUT /api/incident/generic with the expected body"

step "stopping the daemon (SIGTERM)"
kill -TERM "$daemon_pid"
status=0
deadline=$((SECONDS + 30))
while kill -0 "$daemon_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
kill -0 "$daemon_pid" 2>/dev/null && fail "daemon still running 30 s after SIGTERM"
wait "$daemon_pid" || status=$?
daemon_pid=""
[ "$status" -eq 0 ] || fail "daemon exited with status $status"
grep -q 'level=ERROR' "$work/daemon.log" && fail "daemon logged an error"
grep -q 'msg="All uploads finished. Exiting."' "$work/daemon.log" ||
  fail "daemon did not log its clean end"
[ -z "$(ls -A "$work/quarantine")" ] || fail "a file was quarantined"
grep -q "$key" "$work/daemon.log" && fail "the API key appears in the log"

step "OK"
