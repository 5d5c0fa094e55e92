#!/usr/bin/env bash
# The metadata program as a user runs it (the stand-in of the access service,
# zv-router and metadata on a fresh home), first on SQLite, then on a private
# PostgreSQL server started by testing/dbserver, with 2,000 packages seeded;
# wrk sends, through the router's external entry point, GETs of seeded
# packages by pkgid and POSTs of new packages. Beside it the raw anchor: the
# statements that one read and one create execute, recorded once from the
# program's statement trace (a preloaded library, off while measuring),
# replayed through libsqlite3 and libpq by the same number of clients (fresh
# ids for creates), each client on a connection of its own (metadata's pool
# is set to keep as many idle connections). The programs and the replay run pinned to the same cores
# (wrk and the PostgreSQL server on cores of their own); the rounds
# interleave the two sides and print both rates, p99 and their ratio, and the
# CPU time a request took in metadata, in the router and in the replay.
#
#   bench/metadata/run.sh       # ROUNDS=3 SECONDS_PER_RUN=10 CLIENTS=16 CPUS=2-5
#   ENGINES=postgres ROUNDS=5 bench/metadata/run.sh
#   ENGINES="sqlite sqlite-wal" bench/metadata/run.sh   # the default SQLite URL, then it with _journal_mode=WAL
# Ports: PORT_BASE (default 28000) + 82 external, +46 internal, +40 access,
# +81 repository, +47 gRPC, +49 proxy API, +86 metadata.
# PROFILE_READS=N runs metadata under callgrind (instrumentation off until
# then), sends N reads through the router after seeding, prints the top
# inclusive costs of that request path and skips the rounds.
# The DAO bench is bench/metadata/dao.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench-metadata-rest}
rounds=${ROUNDS:-3}
seconds=${SECONDS_PER_RUN:-10}
clients=${CLIENTS:-16}
wrk_threads=${WRK_THREADS:-4}
cpus=${CPUS:-2-5}          # router, metadata, stand-in; the replay
wrk_cpus=${WRK_CPUS:-6-9}  # wrk
db_cpus=${DB_CPUS:-10-11}  # the PostgreSQL server (both sides)
engines=${ENGINES:-sqlite postgres}
base=${PORT_BASE:-28000}
access_port=$((base + 40)) repository_port=$((base + 81)) external_port=$((base + 82))
internal_port=$((base + 46)) grpc_port=$((base + 47)) api_port=$((base + 49)) metadata_port=$((base + 86))
seeded=2000

# shellcheck source=../lib.sh
source "$root/bench/lib.sh"
need_tools run.sh cmake ninja taskset wrk curl openssl
if [[ -z ${BUILD_DIR:-} ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZV_DIRS="platform;commons;api;accessclient;testing;metadata;router;cmd;bench" >/dev/null
  ninja -C "$build" -j "${ZV_JOBS:-4}" zv-standin zv-router metadata zv_bench_metadata_replay zv_bench_statement_trace >/dev/null
fi
standin=$build/cmd/zv-standin/zv-standin
router=$build/cmd/zv-router/zv-router
metadata=$build/cmd/metadata/metadata
replay=$build/bench/metadata/zv_bench_metadata_replay
trace_lib=$build/bench/metadata/libzv_bench_statement_trace.so

work=$(mktemp -d /tmp/zv-bench-metadata-XXXXXX)
pids=()
pg_w=""
# Stops the programs, last started first (SIGTERM: programs started in the
# background of a script ignore SIGINT), then the PostgreSQL server (its
# holder ends when its standard input closes).
stop_all() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    timeout 20 tail --pid="${pids[i]}" -f /dev/null 2>/dev/null || kill -KILL "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
  if [[ -n $pg_w ]]; then eval "exec $pg_w>&-"; pg_w=""; wait "$pg_pid" 2>/dev/null || true; fi
}
# KEEP_WORK=1 keeps the homes, logs and recorded statements.
trap 'stop_all; [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"' EXIT

# Waits up to 120 s for GET $1 to answer 200.
wait_ok() {
  for _ in $(seq 240); do curl -fsS -o /dev/null "$1" 2>/dev/null && return 0; sleep 0.5; done
  echo "run.sh: $1 did not answer; logs in $work" >&2
  trap - EXIT
  stop_all
  exit 1
}

# The package body for pkgid generic://$1 (the wrk script writes the same).
body() {
  printf '{"pkgid":"generic://%s","name":"%s","package_type":"generic","description":"bench package","versions":[{"name":"1.0.0","repos":[{"name":"generic-local","type":"generic","lead_file_path":"%s/1.0.0/%s.bin"}]}]}' \
    "$1" "$1" "$1" "$1"
}

# CPU seconds (user and system) process $1 has used so far.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"; }

# Whole microseconds of CPU a request: $1 and $2 CPU seconds before and
# after a run of $4 seconds at $3 requests a second.
us_per_request() {
  awk -v a="$1" -v b="$2" -v r="$3" -v s="$4" 'BEGIN { printf "%.0f", (r > 0 ? (b - a) * 1e6 / (r * s) : 0) }'
}

# "rate p99_ms errors" of a wrk run's output.
wrk_figures() {
  awk '/Requests\/sec:/ { rate = $2 }
       /Non-2xx or 3xx responses:/ { errors += $NF }
       /Socket errors:/ { for (i = 4; i <= NF; i += 2) { v = $i; sub(/,/, "", v); errors += v } }
       $1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
                     p99 = u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v }
       END { printf "%s %.2f %d\n", rate, p99, errors }'
}

cat > "$work/get.lua" <<'LUA'
local token = os.getenv("ZV_BENCH_TOKEN")
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/metadata/api/v1/packages/generic:%2F%2Fseed-" .. ((n * 7919) % 2000 + 1),
                    { ["Authorization"] = "Bearer " .. token })
end
LUA
cat > "$work/post.lua" <<'LUA'
local token = os.getenv("ZV_BENCH_TOKEN")
local run = os.getenv("ZV_BENCH_RUN")
local counter = 1
function setup(thread)
  thread:set("tid", counter)
  counter = counter + 1
end
local n = 0
request = function()
  n = n + 1
  local id = "w" .. run .. "t" .. tid .. "n" .. n
  local body = string.format('{"pkgid":"generic://%s","name":"%s","package_type":"generic","description":"bench package","versions":[{"name":"1.0.0","repos":[{"name":"generic-local","type":"generic","lead_file_path":"%s/1.0.0/%s.bin"}]}]}', id, id, id, id)
  return wrk.format("POST", "/metadata/api/v1/packages",
                    { ["Authorization"] = "Bearer " .. token, ["Content-Type"] = "application/json" }, body)
end
LUA

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; programs and replay on cores $cpus, wrk on $wrk_cpus" \
  "($wrk_threads threads), PostgreSQL on $db_cpus; $clients clients; $seconds s a run"

for engine in $engines; do
  home=$work/$engine
  mkdir -p "$home"
  openssl rand -hex 32 >"$work/join.key"
  env_shared=(ZV_PRODUCT_HOME="$home" ZV_SHARED_NODE_IP=127.0.0.1 ZV_SHARED_NODE_ID=bench-node
    ZV_SHARED_ZORVIKURL="http://127.0.0.1:$access_port" ZV_SHARED_SECURITY_MASTERKEY="$(openssl rand -hex 32)"
    ZV_SHARED_SECURITY_JOINKEY="$(cat "$work/join.key")" ZV_ROUTER_ENTRYPOINTS_INTERNALPORT="$internal_port")
  database=()
  if [[ $engine == sqlite-wal ]]; then
    # The default URL (the home's file) with the journal in WAL mode.
    database=(ZV_METADATA_DATABASE_URL="go:$home/var/data/metadata/sqlite.db?_fk=yes&_busy_timeout=5000&_txlock=immediate&cache=shared&_journal_mode=WAL")
  fi
  if [[ $engine == postgres ]]; then
    coproc PG { exec taskset -c "$db_cpus" "$replay" postgres 2>"$work/postgres.log"; }
    pg_pid=$PG_PID
    pg_w=${PG[1]}
    read -r pg_port pg_user pg_password pg_db <&"${PG[0]}" || { echo "run.sh: no PostgreSQL: $(cat "$work/postgres.log")" >&2; exit 1; }
    database=(ZV_METADATA_DATABASE_TYPE=postgresql
      ZV_METADATA_DATABASE_URL="jdbc:postgresql://127.0.0.1:$pg_port/$pg_db?sslmode=disable"
      ZV_METADATA_DATABASE_USERNAME="$pg_user" ZV_METADATA_DATABASE_PASSWORD="$pg_password")
  fi

  taskset -c "$cpus" "$standin" --join-key-file "$work/join.key" --host 127.0.0.1 --access-port "$access_port" \
    --repository-port "$repository_port" --control --admin-password-file "$work/admin.password" \
    --register-router "localhost:$internal_port" --node-id bench-node >"$home/standin.log" 2>&1 &
  pids+=($!)
  wait_ok "http://127.0.0.1:$access_port/access/api/v1/system/ping"
  env "${env_shared[@]}" ZV_ROUTER_SERVICEREGISTRY_SKIPJOINCONNECTIVITYTEST=true \
    ZV_ROUTER_ENTRYPOINTS_EXTERNALPORT="$external_port" ZV_ROUTER_ENTRYPOINTS_GANTRYAPIPORT="$api_port" \
    ZV_ROUTER_ENTRYPOINTS_GRPCPORT="$grpc_port" taskset -c "$cpus" "$router" >"$home/router.log" 2>&1 &
  router_pid=$!
  pids+=("$router_pid")
  wait_ok "http://127.0.0.1:$external_port/router/api/v1/system/ping"
  wait_ok "http://127.0.0.1:$internal_port/access/api/v1/system/ping"
  profiler=()
  [[ -z ${PROFILE_READS:-} ]] || profiler=(valgrind --tool=callgrind --instr-atstart=no
    --callgrind-out-file="$home/callgrind.out")
  # The pool may keep one idle connection per client, as the replay keeps one
  # connection per client (the default of 10 closes and reopens connections,
  # preparing their statements again, whenever more than 10 requests overlap).
  env "${env_shared[@]}" "${database[@]}" ZV_METADATA_PORT="$metadata_port" \
    ZV_METADATA_DATABASE_MAXIDLECONNECTIONS="$clients" \
    LD_PRELOAD="$trace_lib" ZV_STATEMENT_TRACE="$home/statements.jsonl" \
    taskset -c "$cpus" "${profiler[@]}" "$metadata" >"$home/metadata.log" 2>&1 &
  metadata_pid=$!
  pids+=($metadata_pid)
  wait_ok "http://127.0.0.1:$external_port/metadata/api/v1/system/ping"
  token=$(curl -fsS -X POST "http://127.0.0.1:$access_port/_standin/token" -d '{"admin_service_id":"zvdp@bench-node"}' |
    sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  export ZV_BENCH_TOKEN=$token
  api=http://127.0.0.1:$external_port/metadata/api/v1

  # Seed.
  seq 1 $seeded | xargs -P 8 -I{} sh -c 'curl -sS -o /dev/null -w "%{http_code}\n" -X POST -H "Authorization: Bearer $ZV_BENCH_TOKEN" -H "Content-Type: application/json" --data-binary "$1" "$2/packages"' \
    _ "$(body 'seed-{}')" "$api" >"$home/seed.codes"
  created=$(grep -c '^201$' "$home/seed.codes" || true)
  [[ $created == "$seeded" ]] || { echo "run.sh: $engine: only $created of $seeded packages seeded" >&2; exit 1; }

  # Record one read and one create (warmed first: token cache, statements).
  curl -fsS -o /dev/null -H "Authorization: Bearer $token" "$api/packages/generic:%2F%2Fseed-2"
  curl -fsS -o /dev/null -X POST -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    --data-binary "$(body warmup)" "$api/packages"
  record() {  # record NAME CURL-ARGS...: the statement lines that request wrote
    local name=$1 before after
    shift
    sleep 0.2
    before=$(wc -l <"$home/statements.jsonl" 2>/dev/null || echo 0)
    kill -USR2 "$metadata_pid"
    curl -fsS -o /dev/null -H "Authorization: Bearer $token" "$@"
    kill -USR2 "$metadata_pid"
    sleep 0.1
    after=$(wc -l <"$home/statements.jsonl")
    sed -n "$((before + 1)),${after}p" "$home/statements.jsonl" | grep -v '"text":"DEALLOCATE' >"$home/$name.jsonl" || true
  }
  touch "$home/statements.jsonl"
  record read "$api/packages/generic:%2F%2Fseed-1"
  record create -X POST -H "Content-Type: application/json" --data-binary "$(body zvprobe)" "$api/packages"

  if [[ -n ${PROFILE_READS:-} ]]; then
    callgrind_control -i on "$metadata_pid" >/dev/null
    for i in $(seq 1 "$PROFILE_READS"); do
      curl -fsS -o /dev/null -H "Authorization: Bearer $token" "$api/packages/generic:%2F%2Fseed-$((i % seeded + 1))"
    done
    callgrind_control -d "$metadata_pid" >/dev/null
    sleep 1
    echo "engine $engine: $PROFILE_READS reads under callgrind, top inclusive costs:"
    callgrind_annotate --inclusive=yes "$(ls "$home"/callgrind.out* | grep -v '\.out$' | tail -n 1)" 2>/dev/null | sed -n '1,60p' |
      grep -E '^ *[0-9,]+ ' | head -n "${PROFILE_TOP:-40}" | cut -c1-200
    stop_all
    continue
  fi
  if [[ $engine == sqlite* ]]; then
    # A WAL file stays in WAL mode for the replay too.
    dsn="file:$(find "$home" -name sqlite.db | head -n 1)?cache=shared"
  else
    dsn="host=127.0.0.1 port=$pg_port user=$pg_user password=$pg_password dbname=$pg_db sslmode=disable"
  fi
  echo "engine $engine: $seeded packages seeded; statements per request: read $(wc -l <"$home/read.jsonl"), create $(wc -l <"$home/create.jsonl")"
  for round in $(seq 1 "$rounds"); do
    for op in read create; do
      if [[ $op == read ]]; then lua=get.lua; marker=""; else lua=post.lua; marker=zvprobe; fi
      m_cpu0=$(cpu_seconds "$metadata_pid") r_cpu0=$(cpu_seconds "$router_pid")
      m=$(ZV_BENCH_RUN="r${round}" taskset -c "$wrk_cpus" wrk -t "$wrk_threads" -c "$clients" -d "${seconds}s" --latency \
        -s "$work/$lua" "http://127.0.0.1:$external_port" | wrk_figures)
      read -r m_rate m_p99 m_err <<<"$m"
      m_cpu=$(us_per_request "$m_cpu0" "$(cpu_seconds "$metadata_pid")" "$m_rate" "$seconds")
      g_cpu=$(us_per_request "$r_cpu0" "$(cpu_seconds "$router_pid")" "$m_rate" "$seconds")
      r=$(taskset -c "$cpus" "$replay" replay --engine "${engine%-wal}" --dsn "$dsn" --script "$home/$op.jsonl" \
        --clients "$clients" --seconds "$seconds" ${marker:+--marker "$marker"} 2>>"$home/replay.log" ||
        echo "requests 0 errors -1 rate 0 p99_ms 0 statements_per_request 0 cpu_us_per_request 0")
      read -r _ _ _ r_err _ r_rate _ r_p99 _ r_spr _ r_cpu <<<"$r"
      awk -v e="$engine" -v o="$op" -v k="$round" -v mr="$m_rate" -v mp="$m_p99" -v me="$m_err" -v rr="$r_rate" \
        -v rp="$r_p99" -v re="$r_err" -v s="$r_spr" -v goal="$([[ $op == read ]] && echo 0.5 || echo 0.7)" \
        -v mc="$m_cpu" -v gc="$g_cpu" -v rc="$r_cpu" \
        'BEGIN { printf "round %d %-8s %-6s metadata %8.1f/s p99 %7.2f ms (errors %d) | raw %8.1f/s p99 %7.2f ms (errors %d) %d statements | ratio %.3f (goal %s) | CPU a request: metadata %d us, router %d us, raw %d us\n",
                 k, e, o, mr, mp, me, rr, rp, re, s, mr / rr, goal, mc, gc, rc }'
    done
  done
  stop_all
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
