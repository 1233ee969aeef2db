#!/usr/bin/env bash
# Starts a built program from the working folder. Without QOB_API_URL, the local scan
# service is started on loopback first and the program is pointed at it. TERM, INT
# and HUP are passed on to the program, which ends through its exit hook; the
# service is stopped only once the program has ended. Exits with the program's status.
#   scripts/start.sh <program>
set -euo pipefail
program=$1
here=$(cd "$(dirname "$0")" && pwd)

service_pid=
program_pid=
stop_service() {
  [ -n "$service_pid" ] || return 0
  kill -TERM "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=
}
trap stop_service EXIT
# Before the program runs, a signal simply ends the start (and the service with it).
forward() {
  if [ -n "$program_pid" ]; then
    kill -"$1" "$program_pid" 2>/dev/null || true
  else
    exit $((128 + $2))
  fi
}
trap 'forward TERM 15' TERM
trap 'forward INT 2' INT
trap 'forward HUP 1' HUP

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
  coproc SERVICE { QOB_SCAN_SERVICE_CREDENTIAL="$QOB_API_CREDENTIAL" exec node "$here/../scan-service/server.mjs" --host 127.0.0.1 --port 0; }
  service_pid=$SERVICE_PID
  read -r line <&"${SERVICE[0]}"
  export "${line?}"
  echo "Local scan service at $QOB_API_URL"
fi

# In the background, so that the traps run while it does; a trapped signal ends the
# wait early, and the program is waited for again until it has ended.
"$program" &
program_pid=$!
while :; do
  status=0
  wait "$program_pid" || status=$?
  if [ "$status" -gt 128 ] && kill -0 "$program_pid" 2>/dev/null; then continue; fi
  break
done
program_pid=
stop_service
exit "$status"
