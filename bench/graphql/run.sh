#!/usr/bin/env bash
# Our GraphQL engine beside the reference engine (node-graphql) on the same
# three-level query (200 x 10 x 5 nodes), data and machine: one thread each,
# both pinned to the same core, interleaved rounds, each round's ratio.
# Usage: bench/graphql/run.sh [build-dir]   (env: ROUNDS, SECONDS_PER_RUN, CPU)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:-build}
BIN="$BUILD/bench/graphql/zv_bench_graphql"
ROUNDS=${ROUNDS:-3}
SECS=${SECONDS_PER_RUN:-5}
CPU=${CPU:-2}
if [ ! -x "$BIN" ]; then echo "missing $BIN: build first (scripts/build)" >&2; exit 1; fi
if [ ! -e /usr/share/nodejs/graphql/package.json ]; then
  echo "node-graphql is missing: run scripts/install-deps" >&2; exit 1
fi
export NODE_PATH=/usr/share/nodejs
printf '%-6s %14s %14s %8s\n' round "ours q/s" "reference q/s" ratio
for r in $(seq "$ROUNDS"); do
  read -r ours ours_bytes < <(taskset -c "$CPU" "$BIN" "$HERE/schema.graphql" "$HERE/query.graphql" "$SECS")
  read -r ref ref_bytes < <(taskset -c "$CPU" node "$HERE/reference_bench.js" "$HERE/schema.graphql" "$HERE/query.graphql" "$SECS")
  if [ "$ours_bytes" != "$ref_bytes" ]; then
    echo "answers differ in size: ours $ours_bytes bytes, reference $ref_bytes" >&2; exit 1
  fi
  awk -v r="$r" -v a="$ours" -v b="$ref" 'BEGIN { printf "%-6s %14.1f %14.1f %8.2f\n", r, a, b, a / b }'
done
