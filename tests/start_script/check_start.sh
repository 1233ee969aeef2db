#!/usr/bin/env bash
# scripts/start.sh with a stand-in for the program: a signal to the script reaches the
# program, which ends while the local scan service still runs; only then does the
# service stop, and the script ends with the program's status. A program that ends
# by itself stops the service too.
# The script is signalled through a relay (tests/support/own_processes.sh) whose
# unreaped child it is. The test runs in a private pid namespace of its own
# (tests/support/in_pid_namespace.sh), whose end ends what a failed case left, with
# every signal sent by id traced.
#   in_pid_namespace.sh check_start.sh <start.sh> <stand-in>
set -u
if [ "$PPID" -ne 1 ]; then
  echo "run it in a private pid namespace of its own (tests/support/in_pid_namespace.sh), which ends what it starts"
  exit 2
fi
start=$(realpath "$1")
standin=$(realpath "$2")
source "$(dirname "${BASH_SOURCE[0]}")/../support/own_processes.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset QOB_API_URL
cd "$work" || exit 1
passed=0
failed=0

failure() {
  failed=$((failed + 1))
  echo "FAILED $1"
  echo "--- log"; cat "$work/log" 2>/dev/null; echo "--- output"; cat "$work/out" 2>/dev/null
}
# Waits up to $1 seconds for the script to end; its status in $ended_status.
wait_for_end() {
  local deadline=$((SECONDS + $1))
  while running "$start_pid" "$start_begun"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
  wait "$start_pid"
  ended_status=$?
}
# Whether the process that had id $1 has ended (or is a zombie its parent has yet to
# reap).
ended() { ! read_proc "$1" || [ "$proc_state" = Z ]; }
# Starts the script in the background with every signal at its default (a background
# job of this shell would otherwise ignore INT), below a relay that sends it the
# signal written to descriptor 3; the relay's id in $start_pid.
run_start() {
  rm -f "$work/log" "$work/control"
  mkfifo "$work/control"
  env --default-signal=INT,TERM,HUP STANDIN_LOG="$work/log" perl -e "$signal_relay" "$start" "$standin" \
    <"$work/control" >"$work/out" 2>&1 &
  start_pid=$!
  start_begun=$(start_of "$start_pid")
  exec 3>"$work/control"
}
# The ids of the stand-in and of the service, once the stand-in has started; they are
# only looked at, never signalled.
find_children() {
  local deadline=$((SECONDS + 30))
  until grep -q '^started ' "$work/log" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
  program_pid=$(sed -n 's/^started //p' "$work/log")
  # One service, this case's: one a failed case left would make two.
  service_pid=$(pgrep -f scan-service/server.mjs)
  [ -n "$service_pid" ] && [ "$(echo "$service_pid" | wc -l)" -eq 1 ]
}

for signal in TERM INT HUP; do
  run_start
  if ! find_children; then
    failure "SIG$signal: the stand-in or the service did not start, or another case's service still runs"
    exec 3>&-
    continue
  fi
  echo "$signal" >&3
  ended_status=
  if wait_for_end 20 && [ "$ended_status" -eq 0 ] &&
     [ "$(tail -n 1 "$work/log")" = "SIG$signal service up" ] && ended "$program_pid" && ended "$service_pid"; then
    passed=$((passed + 1))
  else
    failure "SIG$signal: the script ended with status ${ended_status:-none}"
  fi
  exec 3>&-
done

# The stand-in ends at once, so the service is known only by its port.
rm -f "$work/log"
STANDIN_EXIT=3 STANDIN_LOG="$work/log" "$start" "$standin" >"$work/out" 2>&1 &
start_pid=$!
start_begun=$(start_of "$start_pid")
ended_status=
if wait_for_end 20 && [ "$ended_status" -eq 3 ] && grep -q '^started ' "$work/log" &&
   port=$(sed -n 's|^Local scan service at http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/out") && [ -n "$port" ] &&
   ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  passed=$((passed + 1))
else
  failure "program ending by itself: the script ended with status ${ended_status:-none}"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
