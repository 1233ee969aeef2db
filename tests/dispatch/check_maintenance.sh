#!/usr/bin/env bash
# Start-up maintenance through the command driver, which starts up as the program
# does: what it writes to standard error and to the data folder, and that commands
# are answered afterwards in every case.
#   check_maintenance.sh <qob_dispatch>
set -u
driver=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset QOB_SCAN_CONCURRENCY
deferred_line="Local database cleanup deferred; compatibility reads remain available."
create_line="Local database maintenance deferred: QOB could not create its local data folder. Check that the Application Support folder is writable."
no_folder='{"id":2,"err":"QOB could not find its local data folder."}'
app_info='{"id":1,"ok":{"name":"QOB Didaviz","version":"0.1.0"}}'
passed=0
failed=0

# start <name> <want stderr> <want second answer: a prefix> [env assignments...]
start() {
  local name=$1 want_err=$2 want_usage=$3
  shift 3
  printf '%s\n' '{"id":1,"cmd":"app_info","args":{}}' '{"id":2,"cmd":"local_storage_usage","args":{}}' |
    (cd "$work" && env "$@" "$driver" >"$work/out" 2>"$work/err" 9>&-)
  local status=$? ok=1
  [ "$status" -eq 0 ] || ok=0
  [ "$(sed -n 1p "$work/out")" = "$app_info" ] || ok=0
  case $(sed -n 2p "$work/out") in "$want_usage"*) ;; *) ok=0 ;; esac
  [ "$(cat "$work/err")" = "$want_err" ] || ok=0
  if [ -n "$want_err" ] && [ "$(wc -l <"$work/err")" -ne 1 ]; then ok=0; fi
  if [ "$ok" -eq 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED $name: status $status"
    echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"
  fi
}

expect() {
  if eval "$2"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED $1"; fi
}

data=$work/xdg/com.qob.didaviz
start "first start" "" '{"id":2,"ok":{"bytes":' XDG_DATA_HOME="$work/xdg"
expect "first start leaves its backup and an empty lock file" \
  '[ -f "$data/migration-backups/review-retention-v11.sqlite3" ] && [ -f "$data/migration.lock" ] && [ ! -s "$data/migration.lock" ]'
start "second start" "" '{"id":2,"ok":{"bytes":' XDG_DATA_HOME="$work/xdg"
expect "second start removes the backup" '[ ! -e "$data/migration-backups/review-retention-v11.sqlite3" ]'

# Another process holds the maintenance lock (this shell, on descriptor 9).
exec 9>>"$data/migration.lock"
flock -n 9 || { echo "could not take the lock for the test"; exit 1; }
start "lock held elsewhere" "$deferred_line" '{"id":2,"ok":{"bytes":' XDG_DATA_HOME="$work/xdg"
exec 9>&-

start "no data folder" "" "$no_folder" -u XDG_DATA_HOME -u HOME

: >"$work/a-file"
start "data folder below a file" "$create_line" '{"id":2,"err":"Could not measure QOB local storage.' \
  XDG_DATA_HOME="$work/a-file"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
