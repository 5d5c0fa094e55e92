#!/usr/bin/env bash
# Instructions per call, the DAO beside the raw C library, counted by
# callgrind over a fixed number of calls (steadier than rates on a busy
# machine; the server's own work on PostgreSQL is not counted).
#
#   bench/metadata/instructions.sh                 # sqlite, every operation, CALLS=20
#   ENGINE=postgres OPS="FindById FindByFilter" bench/metadata/instructions.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench-metadata}
engine=${ENGINE:-sqlite}
calls=${CALLS:-20}
ops=${OPS:-Create1000 FindById FindByPackagesIds FindByFilter FindCompoundByVersionIds PackageWrite PropertyUpdate PackagePropertiesAsync}

# shellcheck source=../lib.sh
source "$root/bench/lib.sh"
need_tools instructions.sh cmake ninja valgrind
[[ -n ${BUILD_DIR:-} ]] || build_release_target "$build" "platform;commons;api;accessclient;metadata;testing;bench/metadata" zv_bench_metadata
bench=$build/bench/metadata/zv_bench_metadata

# Instructions of `calls` calls of operation $1 on side $2.
count() {
  count_measured_instructions "$bench" --engine "$engine" --calls "$calls" --side "$2" --filter "$1"
}

echo "engine $engine, $calls calls each; instructions per call, ratio = raw / DAO (goal >= 0.90)"
for op in $ops; do
  dao=$(count "$op" dao)
  raw=$(count "$op" raw)
  awk -v op="$op" -v d="$dao" -v r="$raw" -v n="$calls" \
    'BEGIN { printf "%-26s dao %12.0f  raw %12.0f  ratio %.2f\n", op, d / n, r / n, r / d }'
done
