#!/usr/bin/env bash
# One file (1 GiB by default) from three seeding peers to a downloading peer
# with an empty cache, fetched by curl through the downloader's HTTPS
# download route to /dev/null, against curl fetching the same file from
# nginx over HTTPS (RSA 2048 like the peer's certificate, TLS 1.3) on the
# same machine; the plain-HTTP figures of both too. Everything runs on
# 127.0.0.1, pinned to the same cores (ZV_BENCH_CPUS, default 8-15), nginx
# with as many workers as cores. One warm-up round, then ZV_BENCH_ROUNDS
# (3) interleaved rounds; each round's MB/s and ratio, then the medians.
# The peer hashes the whole file in order before its last byte goes out, so
# one core's SHA-256 rate (printed first) bounds its figure.
#   ZV_BUILD_DIR  build folder (default build)   ZV_BENCH_MB  file size in MiB
#   ZV_BENCH_KEEP=1  keep the work folder (logs, downloaders' homes) afterwards,
#     without its large files (the source file and the downloaded copies)
#   ZV_BENCH_LOG_LEVEL  the peers' log level (info; debug shows per-piece times)
#   ZV_BENCH_PERF=DIR  after the rounds, one more peer download per transport
#     with `perf record -g` on the downloader and the seeders, the data in DIR
#     (DIR/<https|http>-<downloader|seederN>.data; read with perf report)
# Each round prints the downloader's peak resident memory (VmHWM) and the
# CPU seconds the downloader (start-up included), the seeders and nginx used.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${ZV_BUILD_DIR:-build}
mb=${ZV_BENCH_MB:-1024}
cpus=${ZV_BENCH_CPUS:-8-15}
rounds=${ZV_BENCH_ROUNDS:-3}
source bench/lib.sh
pin="taskset -c $cpus"
workers=$(taskset -c "$cpus" nproc)
for p in cmd/zv-standin/zv-standin cmd/replicator/replicator cmd/peer/peer; do
  [[ -x "$build/$p" ]] || { echo "missing $build/$p; build first" >&2; exit 1; }
done
command -v nginx >/dev/null || { echo "nginx is needed" >&2; exit 1; }

work=$(mktemp -d /tmp/zv-bench-p2p-XXXXXX)
pids=()
# The downloader of the round in flight (started in a subshell, so not in
# pids): its pid file lets every exit path stop it.
downloader_pid_file="$work/downloader.pid"
cleanup() {
  [[ -s $downloader_pid_file ]] && kill -TERM "$(cat "$downloader_pid_file")" 2>/dev/null || true
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [[ -n "${ZV_BENCH_KEEP:-}" ]]; then
    # Several GiB per run otherwise: the logs are what a later look needs.
    find "$work" -type f -size +1M -delete 2>/dev/null || true
    echo "work folder kept (large files removed): $work" >&2
  else
    rm -rf "$work"
  fi
}
# A signal ends the script through its exit path, so the folder goes too.
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# A loopback port nothing listens on now. Another program may still take it
# before ours binds it: the peers and nginx are started again on new ports
# when that happens.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
access=$(free_port) repository=$(free_port) node_port=$(free_port) repl=$(free_port) tracker=$(free_port)
insecure=$(free_port) internal=$(free_port) profiling=$(free_port)

mkdir -p "$work/repo/generic-local"
head -c $((mb << 20)) /dev/urandom > "$work/repo/generic-local/big.bin"
chmod a+x "$work" && chmod -R a+rX "$work/repo"  # nginx's workers read it
node="$work/node"
etc="$node/var/etc"
mkdir -p "$etc/security" "$etc/replicator"
openssl rand -hex 32 > "$etc/security/join.key"
join_key=$(openssl rand -hex 16)
# Tokens of one hour are not revocable here: peers hold no administrator
# token to ask the access service about revocation.
$pin "$build/cmd/zv-standin/zv-standin" --join-key-file "$etc/security/join.key" --host 127.0.0.1 \
  --access-port $access --repository-port $repository --node-port $node_port \
  --admin-password-file "$work/admin.password" --repository-folder "$work/repo" \
  --replicator-etc "$etc/replicator" --revocable-expiry-seconds 7200 >"$work/standin.log" 2>&1 &
pids+=($!)
wait_port $node_port
cat > "$etc/system.yaml" <<YAML
router:
  enabled: true
  entrypoints:
    internalPort: $node_port
replicator:
  port: $repl
  blobStoreType: depo
  profiling:
    port: $profiling
  p2p:
    tracker:
      enabled: true
      port: $tracker
      insecurePort: $insecure
      internal:
        port: $internal
      selfAddress: "127.0.0.1:$tracker"
      joinKey: "$join_key"
YAML
for _ in $(seq 100); do [[ -s "$etc/replicator/replicator.depotrix.yaml" ]] && break; sleep 0.1; done
ZV_PRODUCT_HOME="$node" $pin "$build/cmd/replicator/replicator" >"$work/replicator.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do (echo > /dev/tcp/127.0.0.1/$repl) 2>/dev/null && break; sleep 0.1; done
password=$(cat "$work/admin.password")

# Waits up to 30 s for the started process $1 to pass the check $2 (a
# command); when it ends first or the time runs out, stops it and fails.
wait_started() {
  local pid=$1 check=$2
  for _ in $(seq 300); do
    $check && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 1
}

# Starts a peer on a new home $1; $2 "true" for a plain-HTTP front end.
# Sets peer_pid, peer_http. A peer that ends before it is up (its ports
# taken meanwhile) is started again on new ports.
start_peer() {
  local home=$1 plain=${2:-false}
  local grpc attempt
  mkdir -p "$home/var/etc"
  for attempt in 1 2 3; do
    grpc=$(free_port)
    peer_http=$(free_port)
    cat > "$home/var/etc/system.yaml" <<YAML
p2p:
  peer:
    trackerUrl: "127.0.0.1:$tracker"
    trackerInitialConnectionUrl: "127.0.0.1:$insecure"
    port: $grpc
    httpPort: $peer_http
    depotrixUrl: "http://127.0.0.1:$repository/depotrix"
    accessUrl: "http://127.0.0.1:$access/access"
    selfGrpcAddress: "127.0.0.1:$grpc"
    selfHttpAddress: "127.0.0.1:$peer_http"
    joinKey: "$join_key"
    logLevel: ${ZV_BENCH_LOG_LEVEL:-info}
    http: $plain
YAML
    ZV_PRODUCT_HOME="$home" $pin "$build/cmd/peer/peer" >"$home/out.log" 2>&1 &
    peer_pid=$!
    peer_up() { grep -q "Peer is up and running" "$home/out.log" "$home"/var/log/peer-service.log 2>/dev/null; }
    wait_started $peer_pid peer_up && return 0
    echo "peer on $home did not start (attempt $attempt); see $home/out.log" >&2
  done
  exit 1
}

seeder_pids=()
for i in 1 2 3; do
  start_peer "$work/seeder$i"
  pids+=($peer_pid)
  seeder_pids+=($peer_pid)
  mkdir -p "$work/seeder$i/var/data/peer/watch/generic-local"
  cp "$work/repo/generic-local/big.bin" "$work/seeder$i/var/data/peer/watch/generic-local/big.bin"
done
sleep 8  # the seeders hash and announce the file

# nginx over the same file, HTTPS with an RSA 2048 certificate and TLS 1.3.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/nginx.key" -out "$work/nginx.crt" -days 1 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
# Sets nginx_tls, nginx_plain; new ports when another program took one
# before nginx bound it. nginx writes its pid file only once it listens on
# both, and ends when it cannot.
start_bench_nginx() {
  local attempt pid
  for attempt in 1 2 3 4 5; do
    nginx_tls=$(free_port) nginx_plain=$(free_port)
    write_nginx_conf "$work" "$workers" <<CONF
  sendfile on;
  server {
    listen 127.0.0.1:$nginx_tls ssl;
    ssl_certificate $work/nginx.crt;
    ssl_certificate_key $work/nginx.key;
    ssl_protocols TLSv1.3;
    root $work/repo;
  }
  server {
    listen 127.0.0.1:$nginx_plain;
    root $work/repo;
  }
CONF
    rm -f "$work/nginx/nginx.pid"
    $pin nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>>"$work/nginx/logs/start.log" &
    pid=$!
    nginx_up() { [[ "$(cat "$work/nginx/nginx.pid" 2>/dev/null)" == "$pid" ]]; }
    if wait_started $pid nginx_up; then
      pids+=($pid)
      nginx_pid=$pid
      wait_port $nginx_tls
      return 0
    fi
    echo "nginx could not listen on $nginx_tls and $nginx_plain (attempt $attempt)" >&2
  done
  exit 1
}
start_bench_nginx

# CPU seconds (user and system) the processes $@ and their children have
# used so far; a process that is gone counts 0.
cpu_of() {
  local p t=0 ticks
  for p in "$@" $(for p in "$@"; do pgrep -P "$p"; done); do
    ticks=$(awk '{print $14 + $15}' /proc/$p/stat 2>/dev/null) || continue
    t=$((t + ticks))
  done
  awk -v t="$t" -v hz="$(getconf CLK_TCK)" 'BEGIN{printf "%.2f", t / hz}'
}
# MB/s of one curl GET (to /dev/null); extra arguments go to curl.
fetch() { $pin curl -fsS -o /dev/null -w '%{speed_download}' "$@" | awk '{printf "%.1f", $1 / 1e6}'; }
# The downloader's peak resident memory of the last peer round, in MiB.
peak_file="$work/peak-rss"
# CPU seconds of the last round: the downloader's and the seeders' (peer
# rounds), nginx's (nginx rounds).
cpu_file="$work/cpu"
# One download through a fresh downloader; $1 "true" for plain HTTP, $2 a
# perf data prefix to record the downloader and the seeders under.
peer_round() {
  local plain=$1 perf_prefix=${2:-} home="$work/dl-$RANDOM$RANDOM"
  start_peer "$home" "$plain"
  echo $peer_pid > "$downloader_pid_file"
  local scheme=https perfs=() i
  [[ $plain == true ]] && scheme=http
  local seeders_before
  seeders_before=$(cpu_of "${seeder_pids[@]}")
  if [[ -n $perf_prefix ]]; then
    perf record -q -g -o "$perf_prefix-downloader.data" -p $peer_pid 2>/dev/null & perfs+=($!)
    for i in 1 2 3; do
      perf record -q -g -o "$perf_prefix-seeder$i.data" -p "${seeder_pids[i - 1]}" 2>/dev/null & perfs+=($!)
    done
    sleep 0.5  # perf attached
  fi
  fetch --cacert "$home/var/etc/security/certificates/zorvik_access_root.crt" -u "admin:$password" \
    "$scheme://127.0.0.1:$peer_http/api/v1/peer/download/generic-local/big.bin"
  for i in "${perfs[@]}"; do kill -INT "$i"; wait "$i" 2>/dev/null || true; done
  awk '$1 == "VmHWM:" {printf "%.0f", $2 / 1024}' /proc/$peer_pid/status > "$peak_file"
  echo "$(cpu_of $peer_pid) $(awk -v a="$(cpu_of "${seeder_pids[@]}")" -v b="$seeders_before" 'BEGIN{printf "%.2f", a - b}')" \
    > "$cpu_file"
  kill -TERM $peer_pid; wait $peer_pid 2>/dev/null || true
  : > "$downloader_pid_file"
  # The downloaded copy is removed either way (a GiB per round).
  if [[ -n "${ZV_BENCH_KEEP:-}" ]]; then find "$home" -type f -size +1M -delete; else rm -rf "$home"; fi
}
nginx_round() {
  local before
  before=$(cpu_of $nginx_pid)
  if [[ $1 == true ]]; then fetch "http://127.0.0.1:$nginx_plain/generic-local/big.bin"
  else fetch --cacert "$work/nginx.crt" "https://127.0.0.1:$nginx_tls/generic-local/big.bin"; fi
  awk -v a="$(cpu_of $nginx_pid)" -v b="$before" 'BEGIN{printf "%.2f", a - b}' > "$cpu_file"
}

echo "file ${mb} MiB, cores $cpus, nginx workers $workers"
note_page_reporting
sha_kb=$(taskset -c "${cpus%%[-,]*}" openssl speed -seconds 1 -bytes 2097152 -evp sha256 2>/dev/null | awk '$1 == "sha256" {print $2}')
echo "SHA-256 on one core: $(awk -v k="${sha_kb%k}" 'BEGIN{printf "%.1f", k / 1e3}') MB/s (the bound of a verified download)"
for plain in ${ZV_BENCH_TRANSPORTS:-false true}; do
  label=HTTPS; [[ $plain == true ]] && label=HTTP
  peer_round $plain >/dev/null; nginx_round $plain >/dev/null  # warm-up
  ps=() ns=()
  for r in $(seq "$rounds"); do
    p=$(peer_round $plain); read -r dl_cpu seed_cpu < "$cpu_file"
    peak=$(cat "$peak_file")
    n=$(nginx_round $plain); nginx_cpu=$(cat "$cpu_file")
    ps+=("$p"); ns+=("$n")
    echo "$label round $r: peer $p MB/s, nginx $n MB/s, ratio $(awk -v a="$p" -v b="$n" 'BEGIN{printf "%.2f", a / b}');" \
      "downloader peak RSS $peak MiB; CPU s: downloader $dl_cpu, seeders $seed_cpu, nginx $nginx_cpu"
  done
  pm=$(printf '%s\n' "${ps[@]}" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}')
  nm=$(printf '%s\n' "${ns[@]}" | sort -n | awk '{v[NR]=$1} END{print v[int((NR+1)/2)]}')
  echo "$label median: peer $pm MB/s, nginx $nm MB/s, ratio $(awk -v a="$pm" -v b="$nm" 'BEGIN{printf "%.2f", a / b}')" \
    "(goal >= $([[ $plain == true ]] && echo 0.8 || echo 1.0))"
  if [[ -n "${ZV_BENCH_PERF:-}" ]]; then
    mkdir -p "$ZV_BENCH_PERF"
    scheme=https; [[ $plain == true ]] && scheme=http
    p=$(peer_round $plain "$ZV_BENCH_PERF/$scheme")
    echo "$label profiled round: peer $p MB/s; perf data in $ZV_BENCH_PERF/$scheme-*.data"
  fi
done
