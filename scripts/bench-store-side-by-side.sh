#!/usr/bin/env bash
# Bulk Review clean-up (1,000, 10,000 and 50,000 jobs) and start-up maintenance of an
# up-to-date 10,000-job store, each beside the sqlite3 shell doing the same work on a
# copy of the same file; prints each figure beside its floor and the ratio (aim 1.5x
# or less). Not part of the test run.
# Usage: scripts/bench-store-side-by-side.sh [build folder] [cleanup|startup] [options...]
# (options: --jobs N[,N...], --runs N, --sqlite3 PATH, --store DIR; see bench/store_side_by_side.cpp).
# Start-up also times the command driver's first answer on the store, less an up-to-date empty
# store's.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
modes=(cleanup startup)
if [ $# -gt 0 ] && [[ $1 == cleanup || $1 == startup ]]; then
  modes=("$1")
  shift
fi

if ! command -v sqlite3 >/dev/null; then
  echo "Installing Debian's sqlite3 shell to compare with." >&2
  if [ "$(id -u)" -eq 0 ]; then
    apt-get install -y sqlite3
  else
    sudo apt-get install -y sqlite3
  fi
fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOB_BUILD_BENCH=ON >/dev/null
cmake --build "$dir" -j 3 --target qob_store_side_by_side qob_dispatch
for mode in "${modes[@]}"; do
  "$dir/bench/qob_store_side_by_side" "$mode" --dispatch "$dir/qob_dispatch" "$@"
done
