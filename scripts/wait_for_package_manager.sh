#!/usr/bin/env bash
# Waits while another package manager (apt, dpkg, the automatic updates a fresh
# machine runs after its first boot, a second set-up) holds one of apt's or dpkg's
# locks, and says once what it waits for.
#   wait_for_package_manager.sh [seconds [lock file...]]
# Ends with 0 as soon as no lock is held, with 1 when one is still held after
# `seconds` (default 1200).
set -u
limit=${1:-1200}
(($# > 0)) && shift
locks=("$@")
((${#locks[@]})) || locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock
  /var/cache/apt/archives/lock)

# apt and dpkg take POSIX record locks, which /proc/locks lists by device and inode;
# a lock that is only waited for ("->") is nobody's yet. Prints "pid file" of a holder.
holder() {
  local file device inode major minor pid
  for file in "${locks[@]}"; do
    read -r device inode < <(stat -L -c '%D %i' "$file" 2>/dev/null) || continue
    device=$((16#$device))
    major=$(((device >> 8) & 0xfff))
    minor=$(((device & 0xff) | ((device >> 12) & 0xfff00)))
    pid=$(awk -v id="$(printf '%02x:%02x:%s' "$major" "$minor" "$inode")" \
      '$2 != "->" && $6 == id { print $5; exit }' /proc/locks 2>/dev/null)
    if [ -n "$pid" ]; then
      echo "$pid $file"
      return 0
    fi
  done
  return 1
}

describe() {
  local name
  name=$(cat "/proc/$1/comm" 2>/dev/null) || name="another process"
  echo "process $1 ($name) holds $2"
}

found=$(holder) || exit 0
echo "Waiting up to ${limit} s for another package manager to finish: $(describe $found)"
deadline=$((SECONDS + limit))
while found=$(holder); do
  if ((SECONDS >= deadline)); then
    echo "Another package manager still runs after ${limit} s: $(describe $found). Try again once it has finished." >&2
    exit 1
  fi
  sleep 1
done
exit 0
