#!/usr/bin/env bash
# Runs a program with 700 supplementary groups, as an account in a large organisation's
# directory may have: the kernel lists them in each process's status before the line
# that names its pid namespaces, which then lies well past the status's first 4096
# bytes. Reported skipped (exit status 77), with the reason, where they cannot be set
# (it takes root).
#   with_many_groups.sh <program> [arguments...]
set -u
count=700
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: setting $count supplementary groups needs root"
  exit 77
fi
groups=$(seq -s, 1000000000 $((1000000000 + count - 1)))
if ! reason=$(setpriv --groups "$groups" -- true 2>&1); then
  echo "SKIPPED: $count supplementary groups cannot be set here: $reason"
  exit 77
fi
# The case this is for: the namespaces' line past the first page of the status.
at=$(setpriv --groups "$groups" -- grep -bo '^NSpid:' /proc/self/status | cut -d: -f1)
if [ -z "$at" ] || [ "$at" -le 4096 ]; then
  echo "with_many_groups.sh: the status's NSpid line is at byte '${at:-none}', not past 4096"
  exit 2
fi
echo "with $count supplementary groups: NSpid at byte $at of the status"
exec setpriv --groups "$groups" -- "$@"
