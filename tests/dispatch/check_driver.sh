#!/usr/bin/env bash
# The command driver answers through the real dispatcher: a known command, an
# unknown name, a bad argument (a task command's, answered after dispatch), a reply
# written as text (the saved jobs of a new store), and a bad start-up setting stops
# it before any command is read.
set -u
driver=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
unset QOB_SCAN_CONCURRENCY
failures=0

cat >"$work/in" <<'IN'
{"id":1,"cmd":"app_info","args":{"anything":[1,2]}}
{"id":"two","cmd":"app_info ","args":{}}
{"id":3,"cmd":"job_scan_quota","args":{"credential":7}}
{"id":4,"cmd":"select_job_scan_profile","args":{"id":3.0}}
{"id":5,"cmd":"saved_jobs","args":{}}
IN
cat >"$work/want" <<'OUT'
{"id":1,"ok":{"name":"QOB Didaviz","version":"0.1.0"}}
{"id":"two","err":"command app_info  not found"}
{"id":3,"err":"invalid args `credential` for command `job_scan_quota`: invalid type: integer `7`, expected a string"}
{"id":4,"err":"invalid args `id` for command `select_job_scan_profile`: invalid type: floating point `3.0`, expected i64"}
{"id":5,"ok":{"jobs":[]}}
OUT
(cd "$work" && "$driver" <"$work/in" >"$work/out" 2>"$work/err")
status=$?
if [ "$status" -ne 0 ] || ! cmp -s "$work/out" "$work/want"; then
  echo "answers: status $status"; diff "$work/want" "$work/out"; cat "$work/err"; failures=$((failures + 1))
fi

(cd "$work" && QOB_SCAN_CONCURRENCY=17 "$driver" <"$work/in" >"$work/out" 2>"$work/err")
status=$?
if [ "$status" -eq 0 ] || [ -s "$work/out" ] ||
   [ "$(cat "$work/err")" != "Failed to setup app: error encountered during setup hook: QOB_SCAN_CONCURRENCY must be an integer between 1 and 16" ]; then
  echo "bad QOB_SCAN_CONCURRENCY: status $status"; cat "$work/out" "$work/err"; failures=$((failures + 1))
fi

if [ "$failures" -eq 0 ]; then echo "2 passed, 0 failed"; else echo "$((2 - failures)) passed, $failures failed"; exit 1; fi
