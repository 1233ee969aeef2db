#!/usr/bin/env bash
# Builds everything and runs every test: once in a normal build, once under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
# Both builds check the code's assumptions (QOB_ASSERT); the product never does.
scripts/build.sh build -DQOB_ASSERTS=ON
ctest --test-dir build --output-on-failure -j "$jobs"

# The sanitizer build leaves out the window and the benchmarks: the window is
# GTK's and WebKit's code, which the sanitizers cannot judge, and is tested above.
# -O1 is what the sanitizers are meant to run at, and builds much faster than -O2.
scripts/build.sh build-asan -DQOB_SANITIZE=ON -DQOB_ASSERTS=ON -DQOB_BUILD_APP=OFF -DQOB_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE nosan
