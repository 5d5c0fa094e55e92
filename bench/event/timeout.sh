#!/usr/bin/env bash
# How late zv-event's webhook time-out fires with many deliveries pending:
# zv-event as a user starts it (rate limiting off, one attempt per delivery,
# a time-out of TIMEOUT_MS), events of 10,000 keys naming subscriptions whose
# receivers take every connection and never answer; the time each attempt
# ran when it was ended, from zv-event's log, beside the time-out itself,
# in rounds pinned to CORES (the driver, zv-event and the receivers share
# them). A delivery that found no descriptor is counted apart.
#
#   bench/event/timeout.sh                 # PENDING=50000 TIMEOUT_MS=3000 ROUNDS=3 CORES=0-3
#   BUILD_DIR=build CORES=8-11 bench/event/timeout.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench-event}
pending=${PENDING:-50000}
timeout_ms=${TIMEOUT_MS:-3000}
rounds=${ROUNDS:-3}
cores=${CORES:-0-3}
source "$root/bench/lib.sh"

for tool in taskset cmake ninja; do
  command -v "$tool" >/dev/null || { echo "timeout.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZV_DIRS="platform;commons;accessclient;api;testing;router;cmd/zv-standin;cmd/zv-router;cmd/zv-event;event;bench/event" >/dev/null
fi
ninja -C "$build" -j "${ZV_JOBS:-4}" zv_bench_event_timeout zv-event >/dev/null
driver=$(find "$build" -name zv_bench_event_timeout -type f -perm -u+x | head -1)
event=$(find "$build" -path '*cmd/zv-event/zv-event' -type f -perm -u+x | head -1)

echo "pending=$pending timeout=${timeout_ms}ms cores=$cores descriptors: soft $(ulimit -Sn) hard $(ulimit -Hn)"
for r in $(seq 1 "$rounds"); do
  read -r _ timed _ nodesc _ other _ conns _ p50 _ p99 _ max _ _ _ late < <(taskset -c "$cores" "$driver" "$event" "$pending" "$timeout_ms")
  awk -v r="$r" -v t="$timed" -v n="$nodesc" -v o="$other" -v c="$conns" -v a="$p50" -v b="$p99" -v m="$max" -v l="$late" -v lim="$timeout_ms" \
    'BEGIN { printf "round %d: %d timed out (%d without a descriptor, %d otherwise; %d connections taken); attempt p50 %d p99 %d max %d ms, ratio to the time-out p50 %.3f p99 %.3f max %.3f; last failure logged %d ms after its event\n", r, t, n, o, c, a, b, m, a / lim, b / lim, m / lim, l }'
done
