#!/usr/bin/env bash
# The signal tracer (tests/support/signal_tracer.cpp) through in_pid_namespace.sh: a
# run that signals an id no process has any more, or a process group no process is in,
# fails with a line naming the call; a run whose signals all reach a process of its own
# (a running child, a zombie not yet reaped) or that only asks whether an id is taken
# (signal 0) passes. Reported skipped (exit status 77), with the reason, where the
# tracer cannot trace.
#   check_tracer.sh <in_pid_namespace.sh> <qob_signal_tracer>
set -u
in_namespace=$1
tracer=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
# case: name, wanted status (0 or 1), wanted line pattern (empty: no "FAILED" line), program
run_case() {
  local name=$1 want=$2 pattern=$3 program=$4 status
  "$in_namespace" --trace-signals="$tracer" bash -c "$program" >"$work/out" 2>&1
  status=$?
  if [ "$status" -eq 77 ]; then cat "$work/out"; exit 77; fi
  # Where the tracer cannot look (no seccomp listeners, or a descriptor of the
  # program's that cannot be taken), it says so and runs the program untraced: there is
  # nothing here to judge.
  if reason=$(grep -m1 '^signals not traced: ' "$work/out"); then
    echo "SKIPPED: $reason"
    exit 77
  fi
  if [ "$status" -ne "$want" ] || { [ -n "$pattern" ] && ! grep -Eq "$pattern" "$work/out"; } ||
     { [ -z "$pattern" ] && grep -q FAILED "$work/out"; }; then
    echo "FAILED $name: status $status"
    cat "$work/out"
    failed=$((failed + 1))
  fi
}
run_case "a reaped child's id" 1 '^kill\([0-9]+, SIGTERM\) from [0-9]+ \(bash\)$' \
  'sleep 0 & p=$!; wait $p; kill -TERM $p 2>/dev/null; exit 0'
run_case "a group no process is in" 1 '^kill\(-[0-9]+, SIGHUP\) from' \
  'set -m; sleep 0 & p=$!; wait $p; kill -HUP -- -$p 2>/dev/null; exit 0'
run_case "own processes only" 0 '' '
  sleep 5 & p=$!; kill -TERM $p; wait $p; kill -0 $p 2>/dev/null
  perl -e "defined(my \$c = fork) or die; exit 0 if !\$c; select(undef, undef, undef, 0.2); kill(q(TERM), \$c) or die; waitpid(\$c, 0)"'
if [ "$failed" -eq 0 ]; then echo "signal tracer: all cases passed"; fi
exit "$failed"
