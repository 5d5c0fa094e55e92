#!/usr/bin/env bash
# Blob information of a page-cached file (1 GiB by default) against
# sha256sum of the same file, all pinned to the same cores (ZV_BENCH_CPUS,
# default 4-7), in interleaved rounds: MB/s and each round's ratio.
#   helper: zv_bench_replicator_hash, the computation in a program of its own;
#   route:  POST /api/v1/blobinfo/new on a running replicator (file blob
#           store), as a user calls it, timed by curl; with the replicator's
#           peak resident memory during the call.
#   run.sh [build-dir]   ZV_BENCH_CPUS, ZV_BENCH_ROUNDS (3), ZV_BENCH_SIZE_MB (1024 MiB),
#   ZV_BENCH_PERF (a file: `perf record -g` of the replicator during the first round's route)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-${ZV_BUILD_DIR:-build}}")
cores=${ZV_BENCH_CPUS:-4-7}
rounds=${ZV_BENCH_ROUNDS:-3}
size_mb=${ZV_BENCH_SIZE_MB:-1024}
helper=$build/bench/replicator/zv_bench_replicator_hash
for p in "$helper" "$build/cmd/replicator/replicator" "$build/cmd/zv-standin/zv-standin"; do
  [[ -x "$p" ]] || { echo "missing $p; build first" >&2; exit 1; }
done
source bench/lib.sh
source bench/replicator/lib.sh
need_tools run.sh curl sha256sum taskset python3
note_page_reporting
work=$(mktemp -d /tmp/zv-bench-blobinfo-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

rep_start_standin
rep_start_replicator src
file=$(rep_blobstore src)/blob
head -c $((size_mb * 1024 * 1024)) /dev/urandom >"$file"
sum=$(sha256sum "$file" | cut -d' ' -f1)
mv "$file" "$(rep_blobstore src)/$sum"
file=$(rep_blobstore src)/$sum
tiny=2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881  # SHA-256 of "x"
printf x >"$(rep_blobstore src)/$tiny"
cat "$file" >/dev/null  # into the page cache
bytes=$(stat -c %s "$file")

route() {  # $1: checksum; prints curl's seconds, leaves the answer in $work/answer
  taskset -c "$cores" curl -sS -o "$work/answer" -w '%{time_total}' -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"checksum\":\"$1\"}" "http://127.0.0.1:${port[src]}/api/v1/blobinfo/new"
}
route "$tiny" >/dev/null  # authorisation cached
grep -q '"blob_info"' "$work/answer" || { echo "warm-up failed: $(cat "$work/answer")" >&2; exit 1; }

mbps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f", b / 1e6 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { print b - a }'; }
for round in $(seq "$rounds"); do
  # Each program's start is inside its time; the route's is curl's.
  t0=$(now)
  helper_sum=$(taskset -c "$cores" "$helper" "$file" | awk '{ print $1 }')
  helper_s=$(since "$t0")
  rep_reset_peak "${rep_pid[src]}"
  perf_pid=
  if [[ -n "${ZV_BENCH_PERF:-}" && $round == 1 ]]; then
    perf record -q -g -p "${rep_pid[src]}" -o "$ZV_BENCH_PERF" 2>/dev/null &
    perf_pid=$!
    sleep 0.5  # perf attaches
  fi
  route_s=$(route "$sum")
  if [[ -n $perf_pid ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; fi
  route_sum=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["blob_info"]["checksum"])' "$work/answer")
  peak=$(rep_peak_mb "${rep_pid[src]}")
  t0=$(now)
  theirs_sum=$(taskset -c "$cores" sha256sum "$file" | awk '{ print $1 }')
  theirs_s=$(since "$t0")
  for s in "$helper_sum" "$route_sum"; do
    [[ "$s" == "$theirs_sum" ]] || { echo "checksums differ: $s $theirs_sum" >&2; exit 1; }
  done
  echo "round $round: sha256sum $(mbps "$theirs_s") MB/s; helper $(mbps "$helper_s") MB/s, ratio $(ratio "$theirs_s" "$helper_s")x;" \
    "route $(mbps "$route_s") MB/s, ratio $(ratio "$theirs_s" "$route_s")x (goal >= 1000 MB/s), replicator peak RSS ${peak} MB"
done
