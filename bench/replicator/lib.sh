# Helpers of the replicator benchmarks (sourced, not run): the stand-in and
# replicator programs with file blob stores under one work folder, on
# loopback ports, pinned to the benchmark's cores; their peak memory.
#
# Callers set: build (the build folder), cores (taskset list), work (an
# empty folder), and pids=() (every process started here is added, for the
# caller's clean-up). rep_start_standin sets `token`; rep_start_replicator
# sets port[side] and rep_pid[side].

declare -A port rep_pid

rep_free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The stand-in (access service and repository server) that hands the
# replicators their connection file.
rep_start_standin() {
  local sp rp etc=$work/standin-etc
  sp=$(rep_free_port)
  rp=$(rep_free_port)
  mkdir -p "$etc"
  taskset -c "$cores" "$build/cmd/zv-standin/zv-standin" --access-port "$sp" --repository-port "$rp" \
    --replicator-etc "$etc" >"$work/standin.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -s "$etc/replicator.depotrix.yaml" ]] && break; sleep 0.1; done
  [[ -s "$etc/replicator.depotrix.yaml" ]] || { echo "the stand-in wrote no connection file" >&2; exit 1; }
  token=$(sed -n 's/^accessToken: //p' "$etc/replicator.depotrix.yaml")
}

# A replicator named $1 with a file blob store at $work/$1/var/data/replicator/blobstore;
# returns once it answers and has registered.
rep_start_replicator() {
  local side=$1 home=$work/$1
  mkdir -p "$home/var/etc/replicator" "$home/var/data/replicator/blobstore"
  cp "$work/standin-etc/replicator.depotrix.yaml" "$home/var/etc/replicator/"
  port[$side]=$(rep_free_port)
  printf 'router:\n  enabled: false\nreplicator:\n  port: %s\n  blobStoreType: fs\n  profiling:\n    enabled: false\n    port: %s\n' \
    "${port[$side]}" "$(rep_free_port)" >"$home/var/etc/system.yaml"
  ZV_PRODUCT_HOME="$home" taskset -c "$cores" "$build/cmd/replicator/replicator" >"$work/$side.log" 2>&1 &
  rep_pid[$side]=$!
  pids+=($!)
  for _ in $(seq 1 300); do curl -fsS "http://127.0.0.1:${port[$side]}/api/v1/ping" >/dev/null 2>&1 && break; sleep 0.1; done
  for _ in $(seq 1 300); do grep -q "registered successfully" "$home/var/log/replicator-service.log" 2>/dev/null && break; sleep 0.1; done
  grep -q "registered successfully" "$home/var/log/replicator-service.log" 2>/dev/null ||
    { echo "replicator $side did not start: $(tail -5 "$work/$side.log")" >&2; exit 1; }
}

rep_blobstore() { echo "$work/$1/var/data/replicator/blobstore"; }

# Peak resident memory of process $1 in MB (since it started or since the
# last rep_reset_peak).
rep_peak_mb() { awk '/^VmHWM:/ { printf "%.0f", $2 / 1024 }' "/proc/$1/status"; }
rep_reset_peak() { echo 5 >"/proc/$1/clear_refs" 2>/dev/null || true; }
