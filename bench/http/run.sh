#!/usr/bin/env bash
# Request rate of our HTTP server (a trivial handler) against nginx
# ("return 200") under wrk on this machine, with the same thread counts.
# All load stays on 127.0.0.1 and each run is bounded by DURATION.
#
#   bench/http/run.sh                 # THREADS=4 CONNS=64 DURATION=10s
#   THREADS=2 CONNS=32 DURATION=5s bench/http/run.sh
#
# THREADS is used for wrk's threads, our server's I/O threads and nginx's
# worker processes; our handlers run on WORKERS more threads.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench-http}
threads=${THREADS:-4}
workers=${WORKERS:-8}
conns=${CONNS:-64}
duration=${DURATION:-10s}

for tool in wrk nginx curl cmake ninja; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

# A folder given in BUILD_DIR is built as it is configured, never reconfigured.
if [[ -z ${BUILD_DIR:-} ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZV_DIRS="platform/core;platform/context;platform/strings;platform/http;bench/http" >/dev/null
fi
ninja -C "$build" zv_bench_http_server >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# A loopback port that nothing answers on.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "run.sh: no free port" >&2; exit 1
}

wait_ready() {
  for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$1/" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "run.sh: nothing answers on port $1" >&2; exit 1
}

# Prints the requests per second wrk measured.
measure() {
  wrk -t"$threads" -c"$conns" -d2s "http://127.0.0.1:$1/" >/dev/null  # warm-up
  wrk -t"$threads" -c"$conns" -d"$duration" "http://127.0.0.1:$1/" | awk '/^Requests\/sec:/ {print $2}'
}

# Our server picks its own free port and prints it.
"$build/bench/http/zv_bench_http_server" 0 "$threads" "$workers" >"$tmp/ours.log" 2>&1 &
pids+=($!)
ours_port=""
for _ in $(seq 1 100); do
  ours_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/ours.log")
  [ -n "$ours_port" ] && break
  sleep 0.1
done
[ -n "$ours_port" ] || { echo "run.sh: our server did not start: $(cat "$tmp/ours.log")" >&2; exit 1; }
wait_ready "$ours_port"
ours=$(measure "$ours_port")

nginx_port=$(free_port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $threads;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 "ok"; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' 2>"$tmp/nginx/stderr.log" &
pids+=($!)
wait_ready "$nginx_port"
theirs=$(measure "$nginx_port")

echo "threads=$threads connections=$conns duration=$duration (our handlers on $workers worker threads)"
echo "zv server: $ours requests/s"
echo "nginx:     $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio zv/nginx: %.2f\n", a / b }'
