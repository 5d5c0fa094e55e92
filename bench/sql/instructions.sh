#!/usr/bin/env bash
# Instructions per call, platform/sql beside the engine's own C library,
# counted by callgrind over a fixed number of calls on one connection
# (steadier than rates on a busy machine; the server's own work on
# PostgreSQL is not counted).
#
#   bench/sql/instructions.sh                  # sqlite, every case, CALLS=200
#   ENGINE=postgres CASES="point-select" bench/sql/instructions.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench-sql}
engine=${ENGINE:-sqlite}
calls=${CALLS:-200}
cases=${CASES:-point-select in-list-200 insert-1000-per-tx update-by-key}

# shellcheck source=../lib.sh
source "$root/bench/lib.sh"
need_tools instructions.sh cmake ninja valgrind
[[ -n ${BUILD_DIR:-} ]] || build_release_target "$build" "platform/core;platform/context;platform/cpus;platform/sql;testing/dbserver;bench/sql" zv_bench_sql
bench=$build/bench/sql/zv_bench_sql

# Instructions of `calls` calls of case $1 on side $2.
count() {
  local n=$calls
  [[ $1 == insert-* ]] && n=$(( (calls + 99) / 100 ))
  echo "$(count_measured_instructions "$bench" --engine "$engine" --calls "$n" --side "$2" --only "$1") $n"
}

echo "engine $engine; instructions per call, ratio = raw / platform/sql (goal >= 0.90)"
for c in $cases; do
  read -r zv n < <(count "$c" zv)
  read -r raw _ < <(count "$c" raw)
  awk -v c="$c" -v z="$zv" -v r="$raw" -v n="$n" \
    'BEGIN { printf "%-20s platform/sql %12.0f  raw %12.0f  ratio %.2f\n", c, z / n, r / n, r / z }'
done
