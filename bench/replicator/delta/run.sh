#!/usr/bin/env bash
# The replicator's delta transfer beside rsync's: a file of ZV_BENCH_MB MB
# (default 1024 MiB) with 10 % of its 1,000,000-byte blocks changed at seeded
# places, file stores, page cache warm. Ours: the replicate call to its final
# record between two replicator programs (blob information made before, timed
# apart); rsync: the same change through an rsync daemon on 127.0.0.1 (delta
# transfer, default checksums, --fsync for the blob store's durability). Both
# pinned to the same cores; three or more interleaved rounds.
#   run.sh [build-dir]   ZV_BENCH_MB, ZV_BENCH_ROUNDS (3), ZV_BENCH_CORES (4-7),
#   ZV_BENCH_LOGS (a folder that receives both replicators' logs at the end),
#   ZV_BENCH_PERF (a file: `perf record -g` of both replicators during the first round's replicate call)
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=$(realpath "${1:-build}")
for p in "$build/cmd/zv-standin/zv-standin" "$build/cmd/replicator/replicator"; do [[ -x "$p" ]] || { echo "missing $p; build first" >&2; exit 1; }; done
command -v rsync >/dev/null || { echo "rsync missing: scripts/install-deps" >&2; exit 1; }
cores=${ZV_BENCH_CORES:-4-7}
source bench/lib.sh
source bench/replicator/lib.sh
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
rep_start_standin
for side in src dst; do rep_start_replicator "$side"; done
sum1=$(sha256sum "$work/v1" | cut -d' ' -f1); sum2=$(sha256sum "$work/v2" | cut -d' ' -f1)
ln "$work/v2" "$(rep_blobstore src)/$sum2"

# rsync daemon over a copy of v1.
rsp=$(rep_free_port)
mkdir -p "$work/rsync"
printf 'use chroot = no\nuid = %s\ngid = %s\n[bench]\npath = %s\nread only = false\n' "$(id -u)" "$(id -g)" "$work/rsync" >"$work/rsyncd.conf"
taskset -c "$cores" rsync --daemon --no-detach --address=127.0.0.1 --port="$rsp" --config="$work/rsyncd.conf" \
  >"$work/rsyncd.log" 2>&1 &
pids+=($!)
wait_port "$rsp"

cat "$work/v1" "$work/v2" >/dev/null  # page cache warm
python3 - "$work" "${port[src]}" "${port[dst]}" "$token" "$sum1" "$sum2" "$rsp" "$cores" "${ZV_BENCH_ROUNDS:-3}" \
  "${rep_pid[src]}" "${rep_pid[dst]}" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time, urllib.request
work, src, dst, token, sum1, sum2, rsp, cores, rounds, src_pid, dst_pid = sys.argv[1:]
def reset_peak(pid):
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f: f.write("5")
    except OSError: pass
def peak_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) // 1024 for l in f if l.startswith("VmHWM:"))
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
    reset_peak(src_pid); reset_peak(dst_pid)
    t = time.monotonic()
    nv = json.loads(post(src, "/api/v1/blobinfo/new", {"checksum": sum2}))["blob_info"]
    ev = json.loads(post(dst, "/api/v1/blobinfo/new", {"checksum": sum1}))["blob_info"]
    info = time.monotonic() - t
    perf = None
    if os.environ.get("ZV_BENCH_PERF") and n == 0:
        perf = subprocess.Popen(["perf", "record", "-q", "-g", "-p", f"{src_pid},{dst_pid}", "-o", os.environ["ZV_BENCH_PERF"]],
                                stderr=subprocess.DEVNULL)
        time.sleep(0.5)  # perf attaches
    t = time.monotonic()
    answer = post(src, "/api/v1/replicate", {"url": f"http://127.0.0.1:{dst}", "target_version": "", "new_version_bi": nv,
                                             "existing_version_bi": ev, "path": "bench/file.bin"},
                  {"X-Auth-Token-Delegate": token})
    ours_t = time.monotonic() - t
    if perf:
        perf.send_signal(2); perf.wait()
    if '"error"' in answer or not os.path.exists(f"{store}/{sum2}"):
        sys.exit("replication failed: " + answer[-300:])
    shutil.copyfile(f"{work}/v1", f"{work}/rsync/file.bin")
    t = time.monotonic()
    subprocess.run(["taskset", "-c", cores, "rsync", "--fsync", "--no-whole-file", f"{work}/v2",
                    f"rsync://127.0.0.1:{rsp}/bench/file.bin"], check=True)
    rs_t = time.monotonic() - t
    ours.append(ours_t); infos.append(info); theirs.append(rs_t)
    print(f"round {n+1}: replicate {ours_t:.3f} s, blob info {info:.3f} s, rsync {rs_t:.3f} s, "
          f"ratio {ours_t/rs_t:.3f} (goal <= 0.5), with blob info {(ours_t+info)/rs_t:.3f} (goal <= 1.0); "
          f"peak RSS sender {peak_mb(src_pid)} MB, target {peak_mb(dst_pid)} MB", flush=True)
m_o, m_i, m_r = statistics.median(ours), statistics.median(infos), statistics.median(theirs)
print(f"median: replicate {m_o:.3f} s, blob info {m_i:.3f} s, rsync {m_r:.3f} s, "
      f"ratio {m_o/m_r:.3f} (goal <= 0.5), with blob info {(m_o+m_i)/m_r:.3f} (goal <= 1.0)")
PY
