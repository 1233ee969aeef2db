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

# Does the nearest .env (the one the program will read) name the service itself?
env_names_service() {
  local dir=$PWD
  while :; do
    if [ -f "$dir/.env" ]; then
      grep -Eq '^[[:space:]]*(export[[:space:]]+)?QOB_API_URL[[:space:]]*=' "$dir/.env"
      return
    fi
    [ "$dir" = / ] && return 1
    dir=$(dirname "$dir")
  done
}

if [ -z "${QOB_API_URL:-}" ] && ! env_names_service; then
  export QOB_API_CREDENTIAL="${QOB_API_CREDENTIAL:-local-dev-credential}"
  coproc SERVICE { QOB_SCAN_SERVICE_CREDENTIAL="$QOB_API_CREDENTIAL" exec node scan-service/server.mjs --host 127.0.0.1 --port 0; }
  service_pid=$SERVICE_PID
  read -r line <&"${SERVICE[0]}"
  export "${line?}"
  echo "Local scan service at $QOB_API_URL"
fi
build/qob_didaviz
