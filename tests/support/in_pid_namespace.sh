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
# With --trace-signals every signal sent by id in the namespace (kill, tkill, tgkill,
# rt_sigqueueinfo, rt_tgsigqueueinfo) is traced, and the run fails, showing them, when
# any was aimed at an id that no process had (ESRCH): an id kept after its process
# was reaped, which by then could as well have been another program's. A signal sent
# through a pidfd names no id and is not traced; signal 0 sends nothing. The tracer
# runs around the namespace, not in it: it waits for every process it traces, so what
# the program leaves running would keep it waiting, while the namespace's end ends
# them all. Where the tracer is missing or the system refuses it, the program runs
# untraced, and that is said.
# Reported skipped (exit status 77), with the reason: where such namespaces cannot be
# made (no user namespaces, or none left), and when the program is a GoogleTest program
# all of whose tests were skipped.
#   in_pid_namespace.sh [--outer-proc] [--trace-signals] <program> [arguments...]
set -u
outer_proc=
trace_signals=
while :; do
  case "${1:-}" in
    --outer-proc) outer_proc=1 ;;
    --trace-signals) trace_signals=1 ;;
    *) break ;;
  esac
  shift
done
if ! reason=$(unshare --user --map-root-user --pid --fork --mount-proc true 2>&1); then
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
tracer=()
if [ -n "$trace_signals" ]; then
  if ! command -v strace >/dev/null; then
    echo "signals not traced: strace is not installed"
  elif ! reason=$(strace -f -qq -o /dev/null true 2>&1); then
    echo "signals not traced: strace cannot trace here: ${reason##*$'\n'}"
  else
    tracer=(strace -f -qq -Z --seccomp-bpf -e trace=kill,tkill,tgkill,rt_sigqueueinfo,rt_tgsigqueueinfo
      -e signal=none -o "$folder/signals")
    # Every process and thread the program starts waits for the tracer to let it go on:
    # on a busy machine a tracer that waits its turn for a core slows them all (a browser
    # then misses its start limit). Where the system lets it (as root), the tracer goes
    # first and what it traces runs at the priority it would have had.
    if nice -n -10 true 2>/dev/null; then tracer=(nice -n -10 "${tracer[@]}" nice -n 10); fi
  fi
fi
"${tracer[@]}" unshare --user --map-root-user --pid --fork --mount-proc /bin/sh -c "$run" "$@" 2>&1 |
  tee "$folder/output"
status=${PIPESTATUS[0]}
if [ -s "$folder/signals" ]; then
  # The signal follows the id (or the thread group's and the thread's) in each call;
  # signal 0 sends nothing, it only asks whether the id is taken.
  grep -E '(kill|sigqueueinfo)\(([-0-9]+, )+SIG.* = -1 ESRCH' "$folder/signals" >"$folder/astray"
  if [ -s "$folder/astray" ]; then
    echo "FAILED: signals aimed at ids that no process had (each line: the caller as the tracer numbers it, the call):"
    cat "$folder/astray"
    status=1
  fi
fi
if [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \] 0 tests' "$folder/output" && grep -q '^\[  SKIPPED \]' "$folder/output"; then
  echo "SKIPPED: every test was skipped"
  exit 77
fi
exit "$status"
