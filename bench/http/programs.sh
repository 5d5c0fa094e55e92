#!/usr/bin/env bash
# The normal request rate of the programs that serve on our HTTP server,
# built from this tree beside the same programs built from a base commit:
# metadata (a GET of a seeded package through its own port, with a service
# token) and the replicator's ping. The stand-in and the router (this
# tree's) stay up throughout; each round starts the base program, measures
# it, stops it, then does the same with ours: three interleaved rounds, each
# round's ratio printed. Programs on PROGRAM_CPUS, wrk on LOAD_CPUS, the
# stand-in and the router on OTHER_CPUS.
#
#   BASE=/work/wt/h64-base bench/http/programs.sh
#   ROUNDS=3 DURATION=10s PROGRAM_CPUS=8-11 LOAD_CPUS=12-13 OTHER_CPUS=14-15 bench/http/programs.sh
#   LOADS=replicator bench/http/programs.sh     # one of the two
#   PERF=/tmp/prof bench/http/programs.sh       # perf record -g of each program in round 1
#
# BASE is a worktree of the base commit (git worktree add --detach DIR REV);
# its programs are built in BASE/build-bench-programs, ours in build/ (as
# scripts/build leaves it; OURS_BUILD names another). Ports: PORT_BASE
# (default 29100) and the next few. All load stays on 127.0.0.1.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
base=${BASE:?BASE must name a worktree of the base commit}
rounds=${ROUNDS:-3}
loads=${LOADS:-metadata replicator}
duration=${DURATION:-10s}
program_cpus=${PROGRAM_CPUS:-8-11}
load_cpus=${LOAD_CPUS:-12-13}
other_cpus=${OTHER_CPUS:-14-15}
threads=${THREADS:-2}
conns=${CONNS:-32}
port_base=${PORT_BASE:-29100}
access_port=$port_base repository_port=$((port_base + 1)) internal_port=$((port_base + 2))
external_port=$((port_base + 3)) api_port=$((port_base + 4)) grpc_port=$((port_base + 5))
metadata_port=$((port_base + 6)) replicator_port=$((port_base + 7)) profiling_port=$((port_base + 8))

for tool in wrk curl cmake ninja taskset openssl; do
  command -v "$tool" >/dev/null || { echo "programs.sh: $tool is missing" >&2; exit 1; }
done

targets=(zv-standin zv-router metadata replicator)
ours_build=${OURS_BUILD:-$root/build}
base_build=$base/build-bench-programs
[ -d "$ours_build" ] || cmake -S "$root" -B "$ours_build" -G Ninja >/dev/null
ninja -C "$ours_build" -j "${ZV_JOBS:-3}" "${targets[@]}" >/dev/null
cmake -S "$base" -B "$base_build" -G Ninja >/dev/null
ninja -C "$base_build" -j "${ZV_JOBS:-3}" metadata replicator >/dev/null

work=$(mktemp -d /tmp/zv-bench-programs-XXXXXX)
pids=()
stop_pid() {
  kill -TERM "$1" 2>/dev/null || true
  timeout 20 tail --pid="$1" -f /dev/null 2>/dev/null || kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
pid=""  # the program being measured
cleanup() {
  [ -z "$pid" ] || stop_pid "$pid"
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 120 s for GET $1 to answer 200 (extra curl arguments after it).
wait_ok() {
  local url=$1
  shift
  for _ in $(seq 240); do curl -fsS -o /dev/null "$@" "$url" 2>/dev/null && return 0; sleep 0.5; done
  echo "programs.sh: $url did not answer; logs in $work" >&2
  KEEP_WORK=1
  exit 1
}

openssl rand -hex 32 >"$work/join.key"
master_key=$(openssl rand -hex 32)
taskset -c "$other_cpus" "$ours_build/cmd/zv-standin/zv-standin" --join-key-file "$work/join.key" --host 127.0.0.1 \
  --access-port "$access_port" --repository-port "$repository_port" --control \
  --admin-password-file "$work/admin.password" --register-router "localhost:$internal_port" --node-id bench-node \
  >"$work/standin.log" 2>&1 &
pids+=($!)
wait_ok "http://127.0.0.1:$access_port/access/api/v1/system/ping"
token() {
  curl -fsS -X POST "http://127.0.0.1:$access_port/_standin/token" -d "{\"admin_service_id\":\"$1\"}" |
    sed -n 's/.*"token":"\([^"]*\)".*/\1/p'
}
shared_env() {  # <home>
  echo ZV_PRODUCT_HOME="$1" ZV_SHARED_NODE_IP=127.0.0.1 ZV_SHARED_NODE_ID=bench-node \
    ZV_SHARED_ZORVIKURL="http://127.0.0.1:$access_port" ZV_SHARED_SECURITY_MASTERKEY="$master_key" \
    ZV_SHARED_SECURITY_JOINKEY="$(cat "$work/join.key")" ZV_ROUTER_ENTRYPOINTS_INTERNALPORT="$internal_port"
}
mkdir -p "$work/router"
# shellcheck disable=SC2046
env $(shared_env "$work/router") ZV_ROUTER_SERVICEREGISTRY_SKIPJOINCONNECTIVITYTEST=true \
  ZV_ROUTER_ENTRYPOINTS_EXTERNALPORT="$external_port" ZV_ROUTER_ENTRYPOINTS_GANTRYAPIPORT="$api_port" \
  ZV_ROUTER_ENTRYPOINTS_GRPCPORT="$grpc_port" taskset -c "$other_cpus" "$ours_build/cmd/zv-router/zv-router" \
  >"$work/router.log" 2>&1 &
pids+=($!)
wait_ok "http://127.0.0.1:$external_port/router/api/v1/system/ping"
wait_ok "http://127.0.0.1:$internal_port/access/api/v1/system/ping"

metadata_token=$(token zvdp@bench-node)
replicator_token=$(token zvrp@bench)
export ZV_BENCH_TOKEN=$metadata_token
cat >"$work/get.lua" <<'LUA'
local token = os.getenv("ZV_BENCH_TOKEN")
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/api/v1/packages/generic:%2F%2Fseed-" .. (n % 20 + 1), { ["Authorization"] = "Bearer " .. token })
end
LUA

# Homes, one per side and program (the sides' schemas may differ).
for side in base ours; do
  mkdir -p "$work/$side-metadata"
  home=$work/$side-replicator
  mkdir -p "$home/var/etc/replicator" "$home/var/etc/security"
  cp "$work/join.key" "$home/var/etc/security/join.key"
  printf 'router:\n  enabled: false\nreplicator:\n  port: %s\n  blobStoreType: fs\n  profiling:\n    port: %s\n    allowedHost: 127.0.0.1\n' \
    "$replicator_port" "$profiling_port" >"$home/var/etc/system.yaml"
  printf 'baseUrl: http://127.0.0.1:%s/depotrix\naccessToken: %s\ndtxNodeId: bench-node\n' "$repository_port" "$replicator_token" \
    >"$home/var/etc/replicator/replicator.depotrix.yaml"
done

# Starts program $2 (metadata or replicator) of side $1 on the program CPUs.
start() {
  local side=$1 program=$2 build=$base_build
  [ "$side" = ours ] && build=$ours_build
  if [ "$program" = metadata ]; then
    # shellcheck disable=SC2046
    env $(shared_env "$work/$side-metadata") ZV_METADATA_PORT="$metadata_port" \
      taskset -c "$program_cpus" "$build/cmd/metadata/metadata" >"$work/$side-metadata.log" 2>&1 &
    pid=$!
    # Serving once it has joined (its ping answers before).
    for _ in $(seq 240); do grep -qs "service initialization completed" "$work/$side-metadata.log" && break; sleep 0.5; done
    wait_ok "http://127.0.0.1:$metadata_port/api/v1/system/ping"
  else
    ZV_PRODUCT_HOME="$work/$side-replicator" taskset -c "$program_cpus" "$build/cmd/replicator/replicator" \
      >>"$work/$side-replicator.log" 2>&1 &
    pid=$!
    wait_ok "http://127.0.0.1:$replicator_port/api/v1/ping"
  fi
}
stop() { stop_pid "$pid"; pid=""; }

# The packages the GETs read, written once per side.
[[ " $loads " == *" metadata "* ]] && for side in base ours; do
  start "$side" metadata
  for i in $(seq 1 20); do
    curl -fsS -o /dev/null -X POST -H "Authorization: Bearer $metadata_token" -H "Content-Type: application/json" \
      --data-binary "{\"pkgid\":\"generic://seed-$i\",\"name\":\"seed-$i\",\"package_type\":\"generic\",\"versions\":[{\"name\":\"1.0.0\",\"repos\":[{\"name\":\"generic-local\",\"type\":\"generic\",\"lead_file_path\":\"seed-$i/1.0.0/seed-$i.bin\"}]}]}" \
      "http://127.0.0.1:$metadata_port/api/v1/packages"
  done
  stop
done

# Requests a second of one load against side $1's program, into $rate
# (run in this shell, so that a failure stops the program too).
rate=""
measure() {  # <side> <load: metadata|replicator> <round>
  local url script=()
  start "$1" "$2"
  if [ "$2" = metadata ]; then
    url="http://127.0.0.1:$metadata_port/"
    script=(-s "$work/get.lua")
  else
    url="http://127.0.0.1:$replicator_port/api/v1/ping"
  fi
  taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d2s "${script[@]}" "$url" >/dev/null
  local perf_pid=""
  if [ -n "${PERF:-}" ] && [ "$3" = 1 ]; then
    mkdir -p "$PERF"
    perf record -g -o "$PERF/$1-$2.data" -p "$pid" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"$duration" "${script[@]}" "$url" >"$work/wrk.out"
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
  fi
  if grep -q 'Non-2xx' "$work/wrk.out"; then
    echo "programs.sh: $1 $2 answered errors: $(cat "$work/wrk.out")" >&2
    exit 1
  fi
  rate=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out")
  stop
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; programs on CPUs $program_cpus," \
  "wrk ($threads threads, $conns connections, $duration) on CPUs $load_cpus"
for load in $loads; do
  for r in $(seq 1 "$rounds"); do
    measure base "$load" "$r"
    b=$rate
    measure ours "$load" "$r"
    o=$rate
    awk -v l="$load" -v r="$r" -v b="$b" -v o="$o" \
      'BEGIN { printf "%-10s round %d: base %.0f/s, ours %.0f/s, ratio %.3f\n", l, r, b, o, o / b }'
  done
done
