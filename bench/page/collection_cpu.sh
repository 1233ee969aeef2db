#!/usr/bin/env bash
# The processor time the window's web process spends while the page waits on a
# collection, its spinner turning: the real window (Xvfb, drawn in software, as on a
# machine without a graphics card) searches a fake job board that holds its answer,
# and the web process's CPU time is read over ten seconds of that wait, three times.
#   bench/page/collection_cpu.sh [build folder]
set -euo pipefail
build=$(realpath "${1:-build}")
source_dir=$(realpath "$(dirname "$0")/../..")
work=$(mktemp -d)
pids=()
cleanup() {
  stop_scan_service
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" NO_AT_BRIDGE=1 QOB_API_CREDENTIAL=bench-credential
unset QOB_SCAN_CONCURRENCY ALL_PROXY all_proxy HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy
mkdir -p "$HOME"
cd "$work"
source "$source_dir/tests/support/own_processes.sh"
source "$source_dir/tests/support/scan_service.sh"
start_scan_service node "$source_dir/scan-service/server.mjs" "$work" QOB_SCAN_SERVICE_CREDENTIAL=bench-credential
export QOB_API_URL=$service_url

# The search page comes after 60 s: the whole measurement falls inside the wait.
node --input-type=module -e "
import { readFileSync } from 'node:fs';
import { startFakeBoard } from '$source_dir/browser-helper/test/support/fake-board.mjs';
const cards = readFileSync('$source_dir/browser-helper/fixtures/search-cards.html', 'utf8');
const board = await startFakeBoard({ searches: { 'Data Analyst': cards }, delays: { '/jobs': 60000 } });
console.log(board.resolveSetting);
" >"$work/board" 2>/dev/null &
pids+=($!)
until [ -s "$work/board" ]; do sleep 0.1; done

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# The first process named $2 below process $1.
below() {
  local child found
  for child in $(pgrep -P "$1"); do
    if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = "$2" ]; then echo "$child"; return 0; fi
    found=$(below "$child" "$2") && { echo "$found"; return 0; }
  done
  return 1
}
for run in 1 2 3; do
  export XDG_DATA_HOME="$work/data-$run"
  mkdir -p "$XDG_DATA_HOME"
  "$build/qob_dispatch" >/dev/null <<'EOF'
{"id":1,"cmd":"save_job_scan_profile","args":{"id":null,"input":{"name":"Data Analyst","cv":"Senior data analyst: SQL models and data quality checks.","supplemental":"","language":"en"}}}
{"id":2,"cmd":"select_job_scan_profile","args":{"id":1}}
{"id":3,"cmd":"give_ai_transfer_consent","args":{}}
EOF
  QOB_PROBE_SEARCH="Data Analyst" QOB_HELPER_TEST_RESOLVE="$(head -n 1 "$work/board")" \
    xvfb-run -a -s "-screen 0 1600x1200x24" "$build/qob_didaviz_probe" >/dev/null 2>&1 &
  probe=$!
  # The helper's browser is up once the search was pressed; the page has settled by
  # the time it asks for the held page.
  until below "$probe" chromium >/dev/null; do sleep 0.2; done
  sleep 5
  web=$(below "$probe" WebKitWebProces)
  ticks_per_second=$(getconf CLK_TCK)
  before=$(cpu_ticks "$web")
  sleep 10
  after=$(cpu_ticks "$web")
  awk -v used=$((after - before)) -v hz="$ticks_per_second" -v run="$run" \
    'BEGIN { printf "run %d: web process %.2f s of CPU in 10 s of waiting (%.0f%% of a core)\n", run, used / hz, used / hz * 10 }'
  kill "$(below "$probe" qob_didaviz_pro)" 2>/dev/null || true
  wait "$probe" 2>/dev/null || true
done
