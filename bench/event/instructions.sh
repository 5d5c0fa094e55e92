#!/usr/bin/env bash
# Instructions per webhook delivery, our delivery path beside the plain
# curl-multi POST loop, counted by callgrind (steadier than rates on a busy
# machine; the kernel's work is not counted). Each side runs twice, with
# SMALL and LARGE deliveries after the same warm-up, against nginx
# answering "return 204"; the difference of the two totals over the
# difference of the counts leaves out start-up, warm-up and shut-down.
#
#   bench/event/instructions.sh                 # SMALL=4000 LARGE=20000 THREADS=2 IN_FLIGHT=256
#   BUILD_DIR=build-bench-event CORES=0-3 bench/event/instructions.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench-event}
small=${SMALL:-4000}
large=${LARGE:-20000}
threads=${THREADS:-2}
in_flight=${IN_FLIGHT:-256}
cores=${CORES:-0-3}

# shellcheck source=../lib.sh
source "$root/bench/lib.sh"
# shellcheck source=receiver.sh
source "$root/bench/event/receiver.sh"
need_tools instructions.sh nginx taskset cmake ninja valgrind
[[ -n ${BUILD_DIR:-} ]] ||
  build_release_target "$build" "platform;commons;accessclient;api;testing;router;cmd/zv-standin;cmd/zv-router;cmd/zv-event;event;bench/event" \
    zv_bench_event_delivery
driver=$(find "$build" -name zv_bench_event_delivery -type f -perm -u+x | head -1)

tmp=$(mktemp -d)
nginx_pid=
cleanup() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

start_receiver "$tmp" "$cores"
url=$receiver_url

# Instructions of side $1 making $2 deliveries (the warm-up's included).
total() {
  taskset -c "$cores" valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" \
    "$driver" "$1" "$url" "$2" "$threads" "$in_flight" >/dev/null 2>"$tmp/log" || { cat "$tmp/log" >&2; exit 1; }
  grep -m1 '^summary:' "$tmp/cg" | awk '{print $2}'
}

echo "instructions per delivery, threads=$threads in_flight=$in_flight ($small and $large deliveries)"
declare -A per
for side in zv curl; do
  a=$(total "$side" "$small")
  b=$(total "$side" "$large")
  per[$side]=$(( (b - a) / (large - small) ))
  echo "$side: ${per[$side]}"
done
awk -v a="${per[zv]}" -v b="${per[curl]}" 'BEGIN { printf "ratio curl-multi / zv: %.2f\n", b / a }'
