#!/usr/bin/env bash
# Blob information of a page-cached file (1 GiB by default) against
# sha256sum of the same file: both pinned to the same cores
# (ZV_BENCH_CPUS, default 2,3: the blob information hashes the whole file
# and its parts side by side), interleaved rounds, MB/s and their ratio.
set -euo pipefail
build=${ZV_BUILD_DIR:-$(dirname "$0")/../../build}
cpus=${ZV_BENCH_CPUS:-2,3}
rounds=${ZV_BENCH_ROUNDS:-3}
size_mb=${ZV_BENCH_SIZE_MB:-1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/blob.bin
head -c $((size_mb * 1024 * 1024)) /dev/urandom > "$file"
cat "$file" > /dev/null  # into the page cache
bytes=$(stat -c %s "$file")
mbps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }
now() { date +%s.%N; }
for round in $(seq "$rounds"); do
  # Both timed the same way, the start of each program included.
  t0=$(now)
  ours_sum=$(taskset -c "$cpus" "$build/bench/replicator/zv_bench_replicator_hash" "$file" | awk '{ print $1 }')
  t1=$(now)
  ours=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  t0=$(now)
  theirs_sum=$(taskset -c "$cpus" sha256sum "$file" | awk '{ print $1 }')
  t1=$(now)
  theirs=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  [ "$ours_sum" = "$theirs_sum" ] || { echo "checksums differ: $ours_sum $theirs_sum" >&2; exit 1; }
  echo "round $round: blob info $(mbps "$ours") MB/s, sha256sum $(mbps "$theirs") MB/s, ratio $(awk -v a="$theirs" -v b="$ours" 'BEGIN { printf "%.2f", a / b }')x"
done
