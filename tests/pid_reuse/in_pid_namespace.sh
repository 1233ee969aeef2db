#!/bin/sh
# Runs the given test program in a private pid namespace, as root of a user namespace
# of its own, below a shell that is the namespace's first process (so that orphans go
# to the shell, not the test). With --outer-proc, /proc stays the one of the namespace
# outside, whose ids name other processes inside. Where such namespaces cannot be made
# (no user namespaces, or none left), the test is reported skipped, with the system's
# reason.
#   in_pid_namespace.sh [--outer-proc] <program> [arguments...]
mount_proc=--mount-proc
if [ "${1:-}" = --outer-proc ]; then
  mount_proc=
  shift
fi
if ! reason=$(unshare --user --map-root-user --pid --fork $mount_proc true 2>&1); then
  echo "SKIPPED: a private pid namespace cannot be made here (it needs user namespaces): $reason"
  exit 77
fi
exec unshare --user --map-root-user --pid --fork $mount_proc /bin/sh -c '"$0" "$@"; exit $?' "$@"
