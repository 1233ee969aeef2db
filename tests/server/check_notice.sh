#!/usr/bin/env bash
# qob_server must print the one notice line on standard error, nothing on standard
# output, and end with status 1 however it is started.
set -u
server=$1
expected='The in-memory development API has been retired. Configure DATABASE_URL and run: cmake --build ../qob-api/build --target run. PostgreSQL is required in development and production.'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {
  local label=$1
  shift
  "$@" >"$work/out" 2>"$work/err" </dev/null
  local status=$? ok=1
  if [ "$status" -ne 1 ]; then echo "$label: exit status $status, expected 1"; ok=0; fi
  if [ -s "$work/out" ]; then echo "$label: wrote to standard output"; ok=0; fi
  printf '%s\n' "$expected" >"$work/want"
  if ! cmp -s "$work/err" "$work/want"; then
    echo "$label: standard error differs:"; od -c "$work/err" | head -5; ok=0
  fi
  [ "$ok" -eq 1 ] || failures=$((failures + 1))
}
check "no arguments" "$server"
check "help option" "$server" --help
check "with DATABASE_URL" env DATABASE_URL=postgres://localhost/x "$server" serve --port 1
if [ "$failures" -eq 0 ]; then echo "3 passed, 0 failed"; else echo "$((3 - failures)) passed, $failures failed"; exit 1; fi
