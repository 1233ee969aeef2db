#!/usr/bin/env bash
# scripts/wait_for_package_manager.sh against a lock held the way apt and dpkg hold
# theirs (a POSIX record lock over the whole file):
# - nothing held: it ends at once and says nothing;
# - held for a moment: one line naming the holder, and it ends only after the holder
#   has let go;
# - held past the limit: it gives up with status 1 and says who holds the lock.
#   check_package_lock.sh <wait_for_package_manager.sh>
set -u
waiter=$(realpath "$1")
source "$(dirname "${BASH_SOURCE[0]}")/../support/own_processes.sh"
work=$(mktemp -d)
# A holder lets go once the file "let-go" appears: the test ends its holders without
# a signal, and waits for them.
cleanup() {
  touch "$work/let-go"
  wait
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
failure() {
  failed=$((failed + 1))
  echo "FAILED $1"
  echo "--- output"; cat "$work/out" 2>/dev/null
}

# Holds a write lock on $1 for $2 seconds (or until the file "let-go" appears), in the
# background, and marks the file "released" just before it lets go; its id in
# $holder_pid once the lock is taken.
hold() {
  rm -f "$work/held" "$work/released"
  perl -MFcntl -e '
    open(my $file, ">>", $ARGV[0]) or die "open: $!";
    my $lock = pack("s s x4 q q l x4", F_WRLCK, SEEK_SET, 0, 0, 0);
    fcntl($file, F_SETLKW, $lock) or die "lock: $!";
    open(my $mark, ">", $ARGV[2]) and close($mark);
    for (my $left = $ARGV[1] * 20; $left > 0 && !-e $ARGV[4]; $left--) { select(undef, undef, undef, 0.05) }
    open($mark, ">", $ARGV[3]) and close($mark);' "$1" "$2" "$work/held" "$work/released" "$work/let-go" &
  holder_pid=$!
  local holder_start
  holder_start=$(start_of "$holder_pid")
  until [ -e "$work/held" ]; do
    running "$holder_pid" "$holder_start" || { echo "FAILED the lock could not be taken"; exit 1; }
    sleep 0.05
  done
}

lock=$work/lock-frontend
other=$work/lock
touch "$lock" "$other"

# Nothing held.
"$waiter" 30 "$lock" "$other" >"$work/out" 2>&1
status=$?
[ "$status" -eq 0 ] && [ ! -s "$work/out" ] || failure "free locks: status $status, or it said something"

# Held for two seconds, on the second of the two files.
hold "$other" 2
"$waiter" 30 "$lock" "$other" >"$work/out" 2>&1
status=$?
[ -e "$work/released" ] && released=1 || released=0
if [ "$status" -ne 0 ] || [ "$released" -ne 1 ] || [ "$(wc -l <"$work/out")" -ne 1 ] ||
  ! grep -q "^Waiting up to 30 s for another package manager to finish: process $holder_pid (perl) holds $other\$" "$work/out"; then
  failure "a lock held for a moment: status $status, released before the end: $released"
fi

# Held past the limit.
hold "$lock" 30
"$waiter" 1 "$lock" "$other" >"$work/out" 2>&1
status=$?
if [ "$status" -ne 1 ] ||
  ! grep -q "^Another package manager still runs after 1 s: process $holder_pid (perl) holds $lock\. " "$work/out"; then
  failure "a lock held past the limit: status $status"
fi

[ "$failed" -eq 0 ] && echo "package lock: all cases passed"
exit "$failed"
