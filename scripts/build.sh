#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh <folder> [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
jobs=$(nproc)
# Line tables only (-g1): enough for sanitizer and crash stack traces, and a fifth less
# compile time than full debug information.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
