#!/usr/bin/env bash
# Shows the daemon at work on this machine, without touching its own /etc:
# builds the test-paths program (only that: scripts/test.sh builds the rest
# in the same tree), starts a local stand-in for the web API on 127.0.0.1,
# runs the test-paths program's daemon on two demo directories under build/,
# drops a sample incident and a sample PDF into them, prints what the API
# received and what the daemon logged, and stops both cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD

bash scripts/deps.sh
# The same configuration as scripts/test.sh's, which then reuses this build.
cmake -S . -B build -G Ninja -DCMAKE_UNITY_BUILD=ON
cmake --build build --target korvane_testpaths

program=build/test-paths/korvane
config=build/test-root/etc/talmora-korvane.json  # the test-paths program's config file
demo=$src/build/demo
rm -rf "$demo"
mkdir -p "$demo/json" "$demo/pdf" "$demo/quarantine" "$(dirname "$config")"

server_pid="" daemon_pid="" saved_config=""
cleanup() {
  # Whatever happened, leave no process behind and the config as it was.
  [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  if [ -n "$saved_config" ]; then mv -f "$saved_config" "$config"; else rm -f "$config"; fi
  return 0
}
trap cleanup EXIT

wait_for() {  # wait_for <seconds> <command...>: polls until the command succeeds
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    if ((SECONDS >= deadline)); then
      echo "demo: timed out waiting for: $*" >&2
      return 1
    fi
    sleep 0.2
  done
}

echo "== Starting the local test API on 127.0.0.1"
python3 tests/e2e/apiserver.py --host 127.0.0.1 --port 0 --print >"$demo/api.out" 2>&1 &
server_pid=$!
wait_for 10 test -s "$demo/api.out"
port=$(head -n 1 "$demo/api.out")

echo "== Writing $config"
if [ -f "$config" ]; then
  saved_config=$demo/saved-config.json
  cp -p "$config" "$saved_config"
fi
umask 077
cat >"$config" <<EOF
{
  "api_key": "demo-key-not-a-secret",
  "api_url": "http://127.0.0.1:$port",
  "pdf_dir": "$demo/pdf",
  "json_dir": "$demo/json",
  "quarantine_dir": "$demo/quarantine"
}
EOF
umask 022

echo "== Starting the daemon: $program daemon"
"$program" daemon >"$demo/daemon.log" 2>&1 &
daemon_pid=$!
wait_for 20 grep -q 'msg="File watcher started"' "$demo/daemon.log"

echo "== Dropping a sample incident and a sample PDF"
cp scripts/demo/incident.json "$demo/json/incident.json"
cp scripts/demo/B-17_20240115.pdf "$demo/pdf/B-17_20240115.pdf"

echo "== Waiting for both uploads (each goes out 2 s after its last write)"
both_arrived() { [ "$(grep -c '^PUT ' "$demo/api.out")" -ge 2 ]; }
wait_for 30 both_arrived

echo "== Stopping the daemon (SIGTERM)"
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=""
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""

echo
echo "== Requests the API received"
tail -n +2 "$demo/api.out"
echo
echo "== The daemon's log"
cat "$demo/daemon.log"
echo
echo "== The daemon exited with status $status"
exit "$status"
