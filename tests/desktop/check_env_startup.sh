#!/usr/bin/env bash
# Start-up with .env, as a process: a bad file stops the start with exactly one line
# on standard error and status 1 before anything else runs; a good one in a parent
# folder is applied, an environment value wins over it, and a working folder that
# is gone counts as no file. Uses the command driver, which starts up as the
# program does, and the program itself when it is given (no display needed: the
# failure comes before any window; without one, building the window fails).
#   check_env_startup.sh <qob_dispatch> [<qob_didaviz>]
set -u
driver=$(realpath "$1")
program=${2:+$(realpath "$2")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
unset QOB_SCAN_CONCURRENCY DISPLAY WAYLAND_DISPLAY
failure_line="Could not load .env. Check its format and file permissions."
setup_line="Failed to setup app: error encountered during setup hook: QOB_SCAN_CONCURRENCY must be an integer between 1 and 16"
answer='{"id":1,"ok":{"name":"QOB Didaviz","version":"0.1.0"}}'
passed=0
failed=0

# check <name> <folder> <want status: 0|nonzero|N> <want stdout> <want stderr> <command...>
check() {
  local name=$1 dir=$2 want_status=$3 want_out=$4 want_err=$5
  shift 5
  local status
  (cd "$dir" && echo '{"id":1,"cmd":"app_info","args":{}}' | "$@" >"$work/out" 2>"$work/err")
  status=$?
  local ok=1
  case $want_status in
    nonzero) [ "$status" -ne 0 ] || ok=0 ;;
    *) [ "$status" -eq "$want_status" ] || ok=0 ;;
  esac
  [ "$(cat "$work/out")" = "$want_out" ] || ok=0
  [ "$(cat "$work/err")" = "$want_err" ] || ok=0
  # Exactly one line: the text and its line break, nothing more.
  if [ -n "$want_err" ] && [ "$(wc -l <"$work/err")" -ne 1 ]; then ok=0; fi
  if [ "$ok" -eq 1 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED $name: status $status"
    echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"
  fi
}

tree() { rm -rf "$work/t"; mkdir -p "$work/t/a/b/c"; }

tree
clean=1
d=$work
while [ "$d" != / ]; do d=$(dirname "$d"); [ -e "$d/.env" ] && clean=0; done
if [ "$clean" -eq 1 ]; then check "no file anywhere" "$work/t/a/b/c" 0 "$answer" "" "$driver"; fi

printf 'QOB_A=1\nthis line is no assignment\n' >"$work/t/a/.env"
mkdir "$work/t/a/b/.env"  # a folder of that name is passed over
check "bad line in a parent" "$work/t/a/b/c" 1 "" "$failure_line" "$driver"

tree
printf 'QOB_A=caf\xe9\n' >"$work/t/a/b/c/.env"
check "not UTF-8" "$work/t/a/b/c" 1 "" "$failure_line" "$driver"

tree
ln -s .env "$work/t/a/b/.env"
check "candidate that cannot be inspected" "$work/t/a/b/c" 1 "" "$failure_line" "$driver"

tree
printf '# from a parent\nexport QOB_SCAN_CONCURRENCY="17"\n' >"$work/t/a/.env"
check "applied from a parent" "$work/t/a/b/c" nonzero "" "$setup_line" "$driver"
check "environment wins" "$work/t/a/b/c" 0 "$answer" "" env QOB_SCAN_CONCURRENCY=4 "$driver"

tree
printf 'QOB_SCAN_CONCURRENCY=\n' >"$work/t/a/.env"
check "empty assignment is a value" "$work/t/a/b/c" nonzero "" "$setup_line" "$driver"

tree
printf 'QOB_SCAN_CONCURRENCY=4\nQOB_SCAN_CONCURRENCY=17\n' >"$work/t/a/.env"
check "first assignment wins" "$work/t/a/b/c" 0 "$answer" "" "$driver"

tree
printf 'QOB_SCAN_CONCURRENCY=17\n' >"$work/t/a/.env"
mkdir "$work/t/a/b/c/gone"
check "working folder gone" "$work/t/a/b/c/gone" 0 "$answer" "" sh -c 'rmdir "$PWD" && exec "$0"' "$driver"

if [ -n "$program" ]; then
  tree
  printf 'QOB_A="unclosed\n' >"$work/t/a/.env"
  check "program: bad file" "$work/t/a/b/c" 1 "" "$failure_line" "$program"
  # A good file lets the start go on, to building the window, which needs a display.
  printf 'QOB_A=1\n' >"$work/t/a/.env"
  check "program: no display" "$work/t/a/b/c" 101 "" \
    "error while building QOB Didaviz: the window system could not be opened (is DISPLAY or WAYLAND_DISPLAY set?)" \
    "$program"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
