#!/usr/bin/env bash
# platform/sql beside the engines' own C libraries: point select (10
# columns), 200 rows by IN list, inserts (1,000 per transaction) and update
# by key, on SQLite (a file) and PostgreSQL (a private server, also with 8
# threads). Each side runs pinned to the same cores; every round runs each
# case in SLICES short slices of each side in turn, every thread making the
# same calls in every slice, and prints both rates and the ratio of the
# sides' total times. SECONDS_PER_RUN is each side's time a round.
#
#   bench/sql/run.sh                   # ROUNDS=3 SECONDS_PER_RUN=2 SLICES=40
#   CPUS=0-7 ROUNDS=5 bench/sql/run.sh
# The PostgreSQL server runs on DB_CPUS (default 8-11), apart from the
# client's cores; DB_CPUS=same leaves it on the client's.
# bench/sql/instructions.sh counts instructions per call instead.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench-sql}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-2}
slices=${SLICES:-40}
cpus1=${CPUS1:-2,3}    # one client thread
cpus8=${CPUS:-0-7}     # eight client threads
db_cpus=${DB_CPUS:-8-11}
server=()
[[ $db_cpus == same ]] || server=(--server-cpus "$db_cpus")

for tool in cmake ninja taskset; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

# A folder given in BUILD_DIR is built as it is configured, never reconfigured.
if [[ -z ${BUILD_DIR:-} ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZV_DIRS="platform/core;platform/context;platform/cpus;platform/lock;platform/sql;testing/dbserver;bench/sql" >/dev/null
fi
ninja -C "$build" -j "${ZV_JOBS:-4}" zv_bench_sql >/dev/null
bench=$build/bench/sql/zv_bench_sql

echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; PostgreSQL on ${db_cpus}"
taskset -c "$cpus1" "$bench" --engine sqlite --threads 1 --rounds "$rounds" --seconds "$seconds" --slices "$slices"
taskset -c "$cpus1" "$bench" --engine postgres --threads 1 --rounds "$rounds" --seconds "$seconds" --slices "$slices" "${server[@]}"
taskset -c "$cpus8" "$bench" --engine postgres --threads 8 --rounds "$rounds" --seconds "$seconds" --slices "$slices" "${server[@]}"
