#!/usr/bin/env bash
# The replicator's delta transfer beside rsync's: a file of ZV_BENCH_MB MB
# (default 1024 MiB) with 10 % of its 1,000,000-byte blocks changed at seeded
# places, file stores, page cache warm. Ours: the replicate call to its final
# record between two replicator programs (blob information made before, timed
# apart); rsync: the same change through an rsync daemon on 127.0.0.1 (delta
# transfer, default checksums, --fsync for the blob store's durability). Both
# pinned to the same cores; three or more interleaved rounds.
#   run.sh [build-dir]   ZV_BENCH_MB, ZV_BENCH_ROUNDS (3), ZV_BENCH_CORES (8-15),
#   ZV_BENCH_LOGS (a folder that receives both replicators' logs at the end)
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${1:-build}
standin="$build/cmd/zv-standin/zv-standin"
replicator="$build/cmd/replicator/replicator"
for p in "$standin" "$replicator"; do [[ -x "$p" ]] || { echo "missing $p; build first" >&2; exit 1; }; done
command -v rsync >/dev/null || { echo "rsync missing: scripts/install-deps" >&2; exit 1; }
cores=${ZV_BENCH_CORES:-8-15}
source bench/lib.sh
note_page_reporting
work=$(mktemp -d /tmp/zv-bench-delta-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [[ -n "${ZV_BENCH_LOGS:-}" ]]; then
    mkdir -p "$ZV_BENCH_LOGS"
    for side in src dst; do cp -r "$work/$side/var/log" "$ZV_BENCH_LOGS/$side" 2>/dev/null || true; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Data: v1 and v2 (10 % of the blocks changed, seeded).
python3 - "$work" "${ZV_BENCH_MB:-1073.741824}" <<'PY'
import hashlib, random, sys
work, mb = sys.argv[1], float(sys.argv[2])
size = int(mb * 1_000_000)
rnd = random.Random(46)
block = 1_000_000
with open(f"{work}/v1", "wb") as f:
    left = size
    while left:
        n = min(left, 1 << 22); f.write(rnd.randbytes(n)); left -= n
blocks = (size + block - 1) // block
changed = sorted(rnd.sample(range(blocks), max(1, blocks // 10)))
with open(f"{work}/v1", "rb") as f, open(f"{work}/v2", "wb") as g:
    for i in range(blocks):
        b = f.read(block)
        g.write(rnd.randbytes(len(b)) if i in set(changed) else b)
PY

# The stand-in and two replicators (file stores).
sp=$(free_port); rp=$(free_port)
mkdir -p "$work/src/var/etc/replicator" "$work/dst/var/etc/replicator"
taskset -c "$cores" "$standin" --access-port "$sp" --repository-port "$rp" --replicator-etc "$work/src/var/etc/replicator" \
  >"$work/standin.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$work/src/var/etc/replicator/replicator.depotrix.yaml" ]] && break; sleep 0.1; done
cp "$work/src/var/etc/replicator/replicator.depotrix.yaml" "$work/dst/var/etc/replicator/"
token=$(sed -n 's/^accessToken: //p' "$work/src/var/etc/replicator/replicator.depotrix.yaml")
declare -A port
for side in src dst; do
  port[$side]=$(free_port)
  printf 'router:\n  enabled: false\nreplicator:\n  port: %s\n  blobStoreType: fs\n  profiling:\n    enabled: false\n    port: %s\n' \
    "${port[$side]}" "$(free_port)" >"$work/$side/var/etc/system.yaml"
  mkdir -p "$work/$side/var/data/replicator/blobstore"
  ZV_PRODUCT_HOME="$work/$side" taskset -c "$cores" "$replicator" >"$work/$side.log" 2>&1 &
  pids+=($!)
done
sum1=$(sha256sum "$work/v1" | cut -d' ' -f1); sum2=$(sha256sum "$work/v2" | cut -d' ' -f1)
ln "$work/v2" "$work/src/var/data/replicator/blobstore/$sum2"
for side in src dst; do
  for _ in $(seq 1 300); do curl -fsS "http://127.0.0.1:${port[$side]}/api/v1/ping" >/dev/null 2>&1 && break; sleep 0.1; done
done
for _ in $(seq 1 300); do grep -q "registered successfully" "$work/src/var/log/replicator-service.log" 2>/dev/null && break; sleep 0.1; done

# rsync daemon over a copy of v1.
rsp=$(free_port)
mkdir -p "$work/rsync"
printf 'use chroot = no\nuid = %s\ngid = %s\n[bench]\npath = %s\nread only = false\n' "$(id -u)" "$(id -g)" "$work/rsync" >"$work/rsyncd.conf"
taskset -c "$cores" rsync --daemon --no-detach --address=127.0.0.1 --port="$rsp" --config="$work/rsyncd.conf" \
  >"$work/rsyncd.log" 2>&1 &
pids+=($!)
sleep 0.5

cat "$work/v1" "$work/v2" >/dev/null  # page cache warm
python3 - "$work" "${port[src]}" "${port[dst]}" "$token" "$sum1" "$sum2" "$rsp" "$cores" "${ZV_BENCH_ROUNDS:-3}" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time, urllib.request
work, src, dst, token, sum1, sum2, rsp, cores, rounds = sys.argv[1:]
auth = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
def post(port, path, body, extra={}):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=json.dumps(body).encode(), headers={**auth, **extra})
    with urllib.request.urlopen(req, timeout=3600) as r:
        return r.read().decode()
store = f"{work}/dst/var/data/replicator/blobstore"
ours, infos, theirs = [], [], []
for n in range(int(rounds)):
    for f in os.listdir(store):
        os.remove(os.path.join(store, f))
    shutil.copyfile(f"{work}/v1", f"{store}/{sum1}")
    t = time.monotonic()
    nv = json.loads(post(src, "/api/v1/blobinfo/new", {"checksum": sum2}))["blob_info"]
    ev = json.loads(post(dst, "/api/v1/blobinfo/new", {"checksum": sum1}))["blob_info"]
    info = time.monotonic() - t
    t = time.monotonic()
    answer = post(src, "/api/v1/replicate", {"url": f"http://127.0.0.1:{dst}", "target_version": "", "new_version_bi": nv,
                                             "existing_version_bi": ev, "path": "bench/file.bin"},
                  {"X-Auth-Token-Delegate": token})
    ours_t = time.monotonic() - t
    if '"error"' in answer or not os.path.exists(f"{store}/{sum2}"):
        sys.exit("replication failed: " + answer[-300:])
    shutil.copyfile(f"{work}/v1", f"{work}/rsync/file.bin")
    t = time.monotonic()
    subprocess.run(["taskset", "-c", cores, "rsync", "--fsync", "--no-whole-file", f"{work}/v2",
                    f"rsync://127.0.0.1:{rsp}/bench/file.bin"], check=True)
    rs_t = time.monotonic() - t
    ours.append(ours_t); infos.append(info); theirs.append(rs_t)
    print(f"round {n+1}: replicate {ours_t:.3f} s, blob info {info:.3f} s, rsync {rs_t:.3f} s, "
          f"ratio {ours_t/rs_t:.3f}, with blob info {(ours_t+info)/rs_t:.3f}")
m_o, m_i, m_r = statistics.median(ours), statistics.median(infos), statistics.median(theirs)
print(f"median: replicate {m_o:.3f} s, blob info {m_i:.3f} s, rsync {m_r:.3f} s, "
      f"ratio {m_o/m_r:.3f} (goal <= 0.5), with blob info {(m_o+m_i)/m_r:.3f}")
PY
