#!/usr/bin/env bash
# The version and package DAOs beside the engine's own C library running the statements
# the DAO sends: Create of 1,000 rows in a transaction, FindById of 200 ids,
# FindByPackagesIds of 200 packages x 5 versions, FindByFilter with a name
# pattern and limit 50, FindCompoundByVersionIds of 200 versions, a package
# with 10 qualifiers, 5 tags and 3 licenses written in a transaction, a package's
# qualifiers patched to a wanted list in a transaction (kept, changed, gone and
# new entries), and the three
# package property DAOs' FindByPackageIdsAsync of 200 packages; on SQLite
# (a file) and PostgreSQL (a private server). Both sides run in one process
# pinned to the same cores, one thread each; every round runs each
# operation in SLICES short slices of each side in turn, the same calls in
# every slice, and prints both rates and the ratio of the sides' total times.
#
#   bench/metadata/dao.sh                  # ROUNDS=3 MIN_TIME=1 SLICES=40 CPUS=2,3 DB_CPUS=8-9
# MIN_TIME is the seconds of each side a round.
# The PostgreSQL server runs on DB_CPUS, apart from the client's cores;
# DB_CPUS=same leaves it on the client's.
# bench/metadata/instructions.sh counts instructions per call instead.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench-metadata}
rounds=${ROUNDS:-3}
min_time=${MIN_TIME:-1}
slices=${SLICES:-40}
cpus=${CPUS:-2,3}
db_cpus=${DB_CPUS:-8-9}

for tool in cmake ninja taskset; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

# A folder given in BUILD_DIR is built as it is configured, never reconfigured.
if [[ -z ${BUILD_DIR:-} ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZV_DIRS="platform;commons;api;accessclient;metadata;testing;bench/metadata" >/dev/null
fi
ninja -C "$build" -j "${ZV_JOBS:-4}" zv_bench_metadata >/dev/null
bench=$build/bench/metadata/zv_bench_metadata

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; PostgreSQL on ${db_cpus}"
server=()
[[ $db_cpus == same ]] || server=(--server-cpus "$db_cpus")
for engine in sqlite postgres; do
  taskset -c "$cpus" "$bench" --engine "$engine" --rounds "$rounds" --min-time "$min_time" --slices "$slices" "${server[@]}" 2>/dev/null |
    grep -E '^(engine|round)'
done
