#!/usr/bin/env bash
# scripts/start.sh with a stand-in for the program: a signal to the script reaches the
# program, which ends while the local scan service still runs; only then does the
# service stop, and the script ends with the program's status. A program that ends
# by itself stops the service too.
#   check_start.sh <start.sh> <stand-in>
set -u
start=$(realpath "$1")
standin=$(realpath "$2")
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
unset QOB_API_URL
cd "$work" || exit 1
passed=0
failed=0

failure() {
  failed=$((failed + 1))
  echo "FAILED $1"
  echo "--- log"; cat "$work/log" 2>/dev/null; echo "--- output"; cat "$work/out" 2>/dev/null
}
# Waits up to $2 seconds for process $1 to end; its status in $ended_status.
wait_for_end() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
  wait "$1"
  ended_status=$?
}
# Starts the script in the background with every signal at its default (a background
# job of this shell would otherwise ignore INT); its id in $start_pid.
run_start() {
  rm -f "$work/log"
  env --default-signal=INT,TERM,HUP STANDIN_LOG="$work/log" "$@" "$start" "$standin" >"$work/out" 2>&1 &
  start_pid=$!
  pids+=("$start_pid")
}
# The ids of the stand-in and of the service, once the stand-in has started.
find_children() {
  local deadline=$((SECONDS + 30))
  until grep -q '^started ' "$work/log" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
  program_pid=$(sed -n 's/^started //p' "$work/log")
  service_pid=$(pgrep -P "$start_pid" -f scan-service/server.mjs)
  pids+=("$program_pid" $service_pid)
  [ -n "$service_pid" ]
}

for signal in TERM INT HUP; do
  run_start
  if ! find_children; then
    failure "SIG$signal: the stand-in or the service did not start"
    continue
  fi
  kill -"$signal" "$start_pid"
  ended_status=
  if wait_for_end "$start_pid" 20 && [ "$ended_status" -eq 0 ] &&
     [ "$(tail -n 1 "$work/log")" = "SIG$signal service up" ] &&
     ! kill -0 "$program_pid" 2>/dev/null && ! kill -0 "$service_pid" 2>/dev/null; then
    passed=$((passed + 1))
  else
    failure "SIG$signal: the script ended with status ${ended_status:-none}"
  fi
done

# The stand-in ends at once, so the service is known only by its port.
run_start STANDIN_EXIT=3
ended_status=
if wait_for_end "$start_pid" 20 && [ "$ended_status" -eq 3 ] && grep -q '^started ' "$work/log" &&
   port=$(sed -n 's|^Local scan service at http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/out") && [ -n "$port" ] &&
   ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  passed=$((passed + 1))
else
  failure "program ending by itself: the script ended with status ${ended_status:-none}"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
