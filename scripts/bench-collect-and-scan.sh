#!/usr/bin/env bash
# Times collect_and_scan over 50 stored jobs through the command driver against the
# local scan service for several (workers, slots) pairs and latencies, and prints the
# throughput against the ideal, and the run against the floor of its store work
# (bench/collect_and_scan_floor.cpp). Not part of the test run.
# Usage: scripts/bench-collect-and-scan.sh [build folder] [options...]
# (options: --jobs N, --latencies 100,300, --pairs 1x4,3x4,8x4,16x16, --runs N for the median of N runs
# alternated with the floor's, --stored-reviews N for a store that also holds N older jobs with a saved
# Review each)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOB_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j 2 --target qob_dispatch qob_pipeline_store_tool qob_collect_and_scan_floor
export QOB_E2E_DISPATCH="$PWD/$dir/qob_dispatch"
export QOB_E2E_STORE_TOOL="$PWD/$dir/tests/pipeline_e2e/qob_pipeline_store_tool"
export QOB_E2E_SCAN_SERVICE="$PWD/scan-service/server.mjs"
export QOB_BENCH_FLOOR="$PWD/$dir/bench/qob_collect_and_scan_floor"
exec node bench/collect_and_scan_bench.mjs "$@"
