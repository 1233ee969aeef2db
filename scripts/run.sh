#!/usr/bin/env bash
# Builds the program and starts it (scripts/start.sh). Without QOB_API_URL, the local
# scan service is started on loopback and the program is pointed at it, so every
# feature works offline.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The test script checks assumptions in the same build folder; the product never does.
scripts/build.sh build -DQOB_BUILD_TESTS=OFF -DQOB_BUILD_BENCH=OFF -DQOB_ASSERTS=OFF

exec scripts/start.sh build/qob_didaviz
