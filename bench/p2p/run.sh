#!/usr/bin/env bash
# Runs the p2p benchmarks pinned to one core (ZV_BENCH_CPU, default 2).
set -euo pipefail
build=${ZV_BUILD_DIR:-$(dirname "$0")/../../build}
exec taskset -c "${ZV_BENCH_CPU:-2}" "$build/bench/p2p/zv_bench_p2p_crc" "$@"
