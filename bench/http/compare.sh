#!/usr/bin/env bash
# Request rate of our HTTP server (bench_server: GET / answers "ok") built
# from this tree beside the same server built from a base commit, under wrk
# on this machine: three interleaved rounds (base, ours, base, ours...), each
# round's ratio printed. Two loads: GET / and POST / with a 1 KiB body (the
# body path; answered 405 by both). Every program but the router's engine
# serves its REST API on this server, so its cost per request is theirs.
#
#   BASE=/work/wt/h64-base bench/http/compare.sh
#   ROUNDS=3 DURATION=10s SERVER_CPUS=8-11 LOAD_CPUS=12-13 bench/http/compare.sh
#
# BASE is a worktree of the base commit (git worktree add --detach DIR REV).
# All load stays on 127.0.0.1 and each run is bounded by DURATION.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
base=${BASE:?BASE must name a worktree of the base commit}
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
server_cpus=${SERVER_CPUS:-8-11}
load_cpus=${LOAD_CPUS:-12-13}
threads=${THREADS:-2}
conns=${CONNS:-64}

for tool in wrk curl cmake ninja taskset; do
  command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing" >&2; exit 1; }
done

build() {  # <source tree> <build folder>
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZV_DIRS="platform/core;platform/context;platform/strings;platform/http;bench/http" >/dev/null
  ninja -C "$2" -j "${ZV_JOBS:-3}" zv_bench_http_server >/dev/null
}
build "$root" "$root/build-bench-http"
build "$base" "$base/build-bench-http"

tmp=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

cat >"$tmp/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = string.rep("b", 1024)
wrk.headers["Content-Type"] = "application/octet-stream"
LUA

# Starts a server binary on its CPUs; sets port and pid.
start() {
  taskset -c "$server_cpus" "$1" 0 2 8 >"$tmp/server.log" 2>&1 &
  pid=$!
  port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/server.log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "compare.sh: the server did not start: $(cat "$tmp/server.log")" >&2; exit 1; }
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }

# Requests per second of one load (get or post) against a binary.
measure() {  # <binary> <load>
  start "$1"
  local script=()
  [ "$2" = post ] && script=(-s "$tmp/post.lua")
  taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d2s "${script[@]}" "http://127.0.0.1:$port/" >/dev/null
  taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"$duration" "${script[@]}" "http://127.0.0.1:$port/" |
    awk '/^Requests\/sec:/ {print $2}'
  stop
}

ours_bin="$root/build-bench-http/bench/http/zv_bench_http_server"
base_bin="$base/build-bench-http/bench/http/zv_bench_http_server"
echo "server on CPUs $server_cpus, wrk ($threads threads, $conns connections, $duration) on CPUs $load_cpus"
for load in get post; do
  for r in $(seq 1 "$rounds"); do
    b=$(measure "$base_bin" "$load")
    o=$(measure "$ours_bin" "$load")
    awk -v l="$load" -v r="$r" -v b="$b" -v o="$o" \
      'BEGIN { printf "%s round %d: base %.0f/s, ours %.0f/s, ratio %.3f\n", l, r, b, o, o / b }'
  done
done
