#!/usr/bin/env bash
# Runs the given program in a private pid namespace, as root of a user namespace of its
# own, below a shell that is the namespace's first process: orphans go to that shell,
# not the program, and when the program ends, the shell ends and the system kills
# whatever is left in the namespace, so nothing the program started outlives it.
# With --outer-proc the program runs one namespace deeper, in a pid namespace whose
# /proc is still the one of the private namespace around it: there, the ids /proc
# lists name other processes than the program's own ids do. The outer namespace's ids
# start at 10000, clear of the inner one's, and both are the test's to choose
# (/proc/sys/kernel/ns_last_pid).
# With --trace-signals=<qob_signal_tracer> the tracer is the namespace's first process
# and the program its child: every signal sent by id in the namespace (kill, tkill,
# tgkill, rt_sigqueueinfo, rt_tgsigqueueinfo) is looked at, and the run fails, showing
# them, when any was aimed at an id that no process had: an id kept after its process
# was reaped, which by then could as well have been another program's.
# Reported skipped (exit status 77), with the reason: where such namespaces cannot be
# made (no user namespaces, or none left), and when the program is a GoogleTest program
# all of whose tests were skipped.
#   in_pid_namespace.sh [--outer-proc | --trace-signals=<qob_signal_tracer>] <program> [arguments...]
set -u
outer_proc=
tracer=
while :; do
  case "${1:-}" in
    --outer-proc) outer_proc=1 ;;
    --trace-signals=*)
      tracer=${1#--trace-signals=}
      [ -x "$tracer" ] || { echo "in_pid_namespace.sh: no signal tracer at '$tracer'"; exit 2; }
      ;;
    *) break ;;
  esac
  shift
done
if [ -n "$outer_proc" ] && [ -n "$tracer" ]; then
  echo "in_pid_namespace.sh: --outer-proc and --trace-signals do not go together"
  exit 2
fi
if ! reason=$(unshare --user --map-root-user --pid --fork --kill-child --mount-proc true 2>&1); then
  echo "SKIPPED: a private pid namespace cannot be made here (it needs user namespaces): $reason"
  exit 77
fi
run='"$0" "$@"; exit $?'
if [ -n "$outer_proc" ]; then
  # The namespace's first shell, then `unshare`, then the inner namespace's shell: ids
  # 10000 and up outside, 1 and up inside.
  run='echo 9999 >/proc/sys/kernel/ns_last_pid && unshare --pid --fork /bin/sh -c '"'$run'"' "$0" "$@"; exit $?'
  # LeakSanitizer reads the threads of the program from /proc by the program's own id,
  # which names another process (or none) in that /proc.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
fi
folder=$(mktemp -d) || exit 1
trap 'rm -rf "$folder"' EXIT
if [ -n "$tracer" ]; then
  : >"$folder/signals"
  run='exec "$0" "$@"'
  set -- "$tracer" "$folder/signals" "$@"
fi
# Where the system lets it (as root), the namespace's processes start at a higher
# priority, and the tracer gives its program the usual one: on a busy machine each
# signal sent waits for the tracer's answer.
nice=()
if [ -n "$tracer" ] && nice -n -10 true 2>/dev/null; then nice=(nice -n -10); fi
# --kill-child: the namespace ends with `unshare` too, however `unshare` ends.
"${nice[@]}" unshare --user --map-root-user --pid --fork --kill-child --mount-proc /bin/sh -c "$run" "$@" 2>&1 |
  tee "$folder/output"
status=${PIPESTATUS[0]}
if [ -s "$folder/signals" ]; then
  echo "FAILED: signals aimed at ids that no process had (each line: the call, its caller):"
  cat "$folder/signals"
  status=1
fi
if [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \] 0 tests' "$folder/output" && grep -q '^\[  SKIPPED \]' "$folder/output"; then
  echo "SKIPPED: every test was skipped"
  exit 77
fi
exit "$status"
