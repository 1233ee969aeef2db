#!/usr/bin/env bash
# Runs saved_jobs through the command driver beside the sqlite3 shell on a store of
# 10,000 jobs and prints the ratios of wall time and peak memory against their aims.
# Not part of the test run. Usage: scripts/bench-saved-jobs.sh [build folder] [options...]
# (options: --jobs N, --runs N, --sqlite3 PATH; see bench/saved_jobs_side_by_side.cpp).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true

if ! command -v sqlite3 >/dev/null; then
  echo "Installing Debian's sqlite3 shell to compare with." >&2
  if [ "$(id -u)" -eq 0 ]; then
    apt-get install -y sqlite3
  else
    sudo apt-get install -y sqlite3
  fi
fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOB_BUILD_TESTS=ON -DQOB_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j 2 --target qob_dispatch qob_saved_jobs_side_by_side
"$dir/bench/qob_saved_jobs_side_by_side" --dispatch "$dir/qob_dispatch" "$@"
