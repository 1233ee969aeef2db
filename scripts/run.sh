#!/usr/bin/env bash
# Builds the program and starts it. Without QOB_API_URL, the local scan service is
# started on loopback and the program is pointed at it, so every feature works offline.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DQOB_BUILD_TESTS=OFF -DQOB_BUILD_BENCH=OFF

service_pid=
cleanup() { [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${QOB_API_URL:-}" ] && [ -f scan-service/server.mjs ]; then
  coproc SERVICE { exec node scan-service/server.mjs --host 127.0.0.1 --port 0; }
  service_pid=$SERVICE_PID
  read -r line <&"${SERVICE[0]}"
  export "${line?}"
  export QOB_API_CREDENTIAL="${QOB_API_CREDENTIAL:-local-dev-credential}"
  echo "Local scan service at $QOB_API_URL"
fi
build/qob_didaviz
