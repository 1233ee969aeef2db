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
# Reported skipped (exit status 77), with the reason: where such namespaces cannot be
# made (no user namespaces, or none left), and when the program is a GoogleTest program
# all of whose tests were skipped.
#   in_pid_namespace.sh [--outer-proc] <program> [arguments...]
set -u
outer_proc=
if [ "${1:-}" = --outer-proc ]; then
  outer_proc=1
  shift
fi
if ! reason=$(unshare --user --map-root-user --pid --fork --mount-proc true 2>&1); then
  echo "SKIPPED: a private pid namespace cannot be made here (it needs user namespaces): $reason"
  exit 77
fi
run='"$0" "$@"; exit $?'
if [ -n "$outer_proc" ]; then
  # The namespace's first shell, then `unshare`, then the inner namespace's shell: ids
  # 10000 and up outside, 1 and up inside.
  run='echo 9999 >/proc/sys/kernel/ns_last_pid && unshare --pid --fork /bin/sh -c '"'$run'"' "$0" "$@"; exit $?'
fi
output=$(mktemp) || exit 1
trap 'rm -f "$output"' EXIT
unshare --user --map-root-user --pid --fork --mount-proc /bin/sh -c "$run" "$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
if [ "$status" -eq 0 ] && grep -q '^\[  PASSED  \] 0 tests' "$output" && grep -q '^\[  SKIPPED \]' "$output"; then
  echo "SKIPPED: every test was skipped"
  exit 77
fi
exit "$status"
