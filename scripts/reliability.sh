#!/usr/bin/env bash
# Runs the collect-and-scan crash test: N trials (default 50), each killing the command
# driver with SIGKILL at a seeded point, recovering, and checking the store and the
# local scan service's ledger. Usage: scripts/reliability.sh [N] [seed] [build folder]
# A failing trial prints the seed and kill point that replay it.
set -euo pipefail
cd "$(dirname "$0")/.."
trials=${1:-50}
seed=${2:-}
dir=${3:-build}

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j 2 --target qob_dispatch qob_pipeline_store_tool
export QOB_E2E_DISPATCH="$PWD/$dir/qob_dispatch"
export QOB_E2E_STORE_TOOL="$PWD/$dir/tests/pipeline_e2e/qob_pipeline_store_tool"
export QOB_E2E_SCAN_SERVICE="$PWD/scan-service/server.mjs"
exec node tests/pipeline_e2e/reliability.mjs --trials "$trials" ${seed:+--seed "$seed"}
