#!/usr/bin/env bash
# Puts the cost of one incident body next to jq doing a comparable reshaping
# (same eight keys, the department list, keys sorted, compact output) on the
# same files: the worked example and a 1 MB record with many departments.
# jq pays a process start per file, as a shell-script uploader would.
# Usage: bench/mapping_vs_jq.sh [build-dir]   (default: build)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
command -v jq >/dev/null || { echo "jq missing: run scripts/deps.sh --test" >&2; exit 1; }
[ -x "$build/bench/mapping_bench" ] || { echo "build $build/bench/mapping_bench first" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$src/tests/incident/data/worked_example.json" "$tmp/small.json"
# The same record as the benchmark's 1 MB case.
python3 - "$tmp/large.json" <<'PY'
import sys
s = ('{"casenumber":"B 1.2 240115 17","caseheadword":"B 3 Wohnungsbrand",'
     '"casetime":"2024-01-15T08:30:00+01:00","casecategory":"THL 1",'
     '"caselocation":"Hauptstraße 1","caselat":48.10,"caselon":1.15E1,'
     '"caseinfo":"Rauch <2. OG> & Hitze","caseDepartments":[')
parts, size, i = [], len(s.encode()), 0
while size < (1 << 20):
    n = str(i)
    p = ('{"viewName":"Abteilung ' + n + '","alarmedAt":"2024-01-15T08:31:00+01:00","caseVehicles":['
         '{"viewName":"Tanker ' + n + '","typ":"TLF"},{"viewName":"Leiter ' + n + '","typ":"DLK"},'
         '{"viewName":"Car ' + n + '"},{"viewName":"Rüstwagen ' + n + '","typ":"RW"}]}')
    parts.append(p)
    size += len(p.encode()) + (1 if i else 0)
    i += 1
open(sys.argv[1], 'w', encoding='utf-8').write(s + ','.join(parts) + ']}')
PY

filter='{incidentId: .casenumber, incidentTitle: .caseheadword, incidentStart: .casetime,
  incidentCategory: .casecategory, incidentLocation: .caselocation, incidentLatitude: .caselat,
  incidentLongitude: .caselon, incidentDescription: .caseinfo,
  incidentInformed: [(.caseDepartments // [])[] | objects
    | select((.viewName | type) == "string" and .viewName != "")
    | {department: .viewName, informedAt: .alarmedAt,
       vehicles: ([(.caseVehicles // [])[] | objects
         | select((.viewName | type) == "string" and .viewName != "")
         | if (.typ | type) == "string" and .typ != "" then "\(.viewName) (\(.typ))" else .viewName end]
         | if length == 0 then null else . end)}]}'

per_run() {  # file runs -> prints microseconds per run
  local file=$1 runs=$2 start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do jq -cS "$filter" "$file" >/dev/null; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

small_us=$(per_run "$tmp/small.json" 200)
large_us=$(per_run "$tmp/large.json" 10)
large_bytes=$(stat -c %s "$tmp/large.json")
echo "jq -cS, worked example:  ${small_us} us per file"
echo "jq -cS, 1 MB record:     ${large_us} us per file ($((large_bytes / large_us)) MB/s)"
echo
"$build/bench/mapping_bench" --benchmark_filter='WorkedExample|LargeFile/1048576' \
  --benchmark_min_time=0.5
