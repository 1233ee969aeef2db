#!/usr/bin/env bash
# The real window, run under a virtual display (xvfb-run): the page loads from the
# embedded files and reaches the local scan service, commands and events travel
# through the real bridge, the window shows the page, a bad setting stops the start
# in the setup hook, and a signal or closing the window ends the program through the
# exit hook with status 0; the page reaches nothing beyond its own origin and runs
# in the sandbox.
# One search runs through the page over a fake job board, with a Job Scan, and its
# Review shows in the window.
# The test signals nothing by an id it keeps: a shell reaps its children as soon as
# they end, so no such id is surely its own child's. The probe is sent its signals
# through a pipe on its standard input and sends them to itself; the program is
# started below a relay that signals it while it is the relay's unreaped child. The
# test runs in a private pid namespace of its own (tests/support/in_pid_namespace.sh),
# whose end kills whatever is left: the servers, what a failed case left. Whether a
# process still runs is read from /proc, by its id and the start time noted when it
# was started (tests/support/own_processes.sh).
#   in_pid_namespace.sh check_window.sh <qob_didaviz> <qob_didaviz_probe> <node> <scan-service/server.mjs>
#                       <qob_dispatch>
# With QOB_WINDOW_SCREENSHOT (and QOB_WINDOW_SEARCH_SCREENSHOT) set, the probe's
# picture of the window (after the search) is kept there.
set -u
if [ "$PPID" -ne 1 ]; then
  echo "run it in a private pid namespace of its own (tests/support/in_pid_namespace.sh), which ends what it starts"
  exit 2
fi
program=$(realpath "$1")
probe=$(realpath "$2")
node=$3
service=$4
dispatch=$(realpath "$5")
source_dir=$(realpath "$(dirname "$service")/..")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Writing to a probe that has already ended fails instead of ending the script.
trap '' PIPE
export XDG_DATA_HOME="$work/data" HOME="$work/home" NO_AT_BRIDGE=1
mkdir -p "$HOME"
unset QOB_SCAN_CONCURRENCY
export QOB_API_CREDENTIAL=probe-credential
# The program honours these; the service is reached directly.
unset ALL_PROXY all_proxy HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy
source "$(dirname "${BASH_SOURCE[0]}")/../support/own_processes.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../support/scan_service.sh"
start_scan_service "$node" "$service" "$work" QOB_SCAN_SERVICE_CREDENTIAL=probe-credential || exit 1
export QOB_API_URL=$service_url
export QOB_PROBE_SNAPSHOT="$work/window.png"
cd "$work" || exit 1
passed=0
failed=0

pass() { passed=$((passed + 1)); }
failure() {
  failed=$((failed + 1))
  echo "FAILED $1"
  echo "--- stdout"; cat "$work/out" 2>/dev/null; echo "--- stderr"; cat "$work/err" 2>/dev/null
}
# Waits up to $2 seconds for a line starting with $1 in the output.
wait_for_line() {
  local deadline=$((SECONDS + $2))
  while [ "$SECONDS" -lt "$deadline" ]; do
    grep -q "^$1" "$work/out" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# Starts "${@:2}" in the background, its input from file $1 and its output in out and
# err; sets pid, and pid_start, its start time ("ended" when it already has), which
# tells it from any later process given the same id.
start() {
  local input=$1
  shift
  : >"$work/out"  # here, not in the background, so no earlier run's lines are read
  "$@" <"$input" >"$work/out" 2>"$work/err" &
  pid=$!
  pid_start=$(start_of "$pid")
}
# Starts "$@" as `start` does, its standard input a pipe whose write end is descriptor
# 3: the probe reads its requests there ("signal TERM", ...), the relay the signal.
start_fed() {
  rm -f "$work/control"
  mkfifo "$work/control"
  start "$work/control" "$@"
  exec 3>"$work/control"
}
# Waits up to $1 seconds for the process `start` started last to end; its status in
# $ended_status.
wait_for_end() {
  local deadline=$((SECONDS + $1))
  while running "$pid" "$pid_start"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
  wait "$pid"
  ended_status=$?
  return 0
}
# Lines on standard error other than those of the web view's own processes.
own_stderr() { grep -v -e '^$' -e '^(WebKit' -e '^\*\* (WebKit' "$work/err"; }
# The page process among the descendants of $1 (inside the sandbox it is a grandchild).
web_process_of() {
  local child
  for child in $(pgrep -P "$1"); do
    if [ "$(cat "/proc/$child/comm" 2>/dev/null)" = WebKitWebProces ]; then
      echo "$child"
      return 0
    fi
    web_process_of "$child" && return 0
  done
  return 1
}

want_page='probe page {"url":"qob://app/index.html","title":"QOB Didaviz","lang":"en","moduleScripts":1,"styleSheets":1,"background":"rgb(29, 30, 44)","light":true,"toCheck":"To check (1)Add Profile","unknown":{"err":"command no_such_command not found"},"badArgs":{"err":"invalid args `id` for command `select_job_scan_profile`: invalid type: string \"3\", expected i64"},"credential":{"ok":"probe-credential"},"refusedLink":{"err":"QOB only opens SEEK pages: the link must begin with https://au.seek.com/, https://seek.com.au/ or https://www.seek.com.au/."},"unreadable":{"err":"QOB could not read a request of the page. Reload QOB and try again."},"listen":true,"unlisten":{"ok":null},"badUnlisten":{"err":"QOB could not read a request of the page. Reload QOB and try again."},"index":[200,"text/html"],"script":[200,"text/javascript"],"sheet":[200,"text/css"],"font":[200,"font/woff2"],"missing":[404,"text/plain"],"popup":true,"stayed":"qob://app/index.html","eventListener":true}'
# Three events from one worker thread, the second to a name nobody listens to: the
# page sees the first and the last, in order.
want_event='probe event [["seek-collection-progress",1],["seek-collection-progress",3]]'
# The window shows the page: the panels' surface colour first (the search view and
# the results panel fill the content area), the "ALPHA" badge in its yellow.
want_screenshot='probe screenshot {"width":1280,"severalColours":true,"dominant":"#21232f","alphaYellow":true}'

# The page through the bridge, then a signal ends the program.
for signal in TERM INT; do
  start_fed "$probe"
  if ! wait_for_line "probe done" 90; then
    failure "page and bridge ($signal): the probe did not finish"
    exec 3>&-
    continue
  fi
  if [ "$(grep '^probe page' "$work/out")" = "$want_page" ] &&
     [ "$(grep '^probe event' "$work/out")" = "$want_event" ] &&
     [ "$(grep '^probe screenshot' "$work/out")" = "$want_screenshot" ]; then
    pass
  else
    failure "page and bridge ($signal): unexpected reports"
  fi
  if [ -n "${QOB_WINDOW_SCREENSHOT:-}" ] && [ -s "$work/window.png" ]; then cp "$work/window.png" "$QOB_WINDOW_SCREENSHOT"; fi
  echo "signal $signal" >&3
  ended_status=
  if wait_for_end 30 && [ "$ended_status" -eq 0 ] && [ "$(tail -n 1 "$work/out")" = "probe exit " ] &&
     [ -z "$(own_stderr)" ]; then
    pass
  else
    failure "SIG$signal: ended with status ${ended_status:-none}"
  fi
  exec 3>&-
done

# The page reaches nothing beyond its own origin. A loopback server records whatever
# arrives while the page tries each kind of request there; inline code and style
# attributes are refused, while style properties, the page's own files and (in the
# checks that follow) the bridge still work. The credential the page was handed is
# gone from the program's environment block.
want_reach='probe reach {"fetch":"blocked","xhr":"blocked","image":"blocked","script":"blocked","style":"blocked","font":"blocked","socket":"blocked","beacon":"queued","inlineScript":"blocked","eval":"blocked","styleAttribute":"blocked","styleProperties":"rgb(1, 2, 3) 3px 4px","ownFile":200}'
: >"$work/arrived"
node -e '
const fs = require("node:fs");
const http = require("node:http");
const note = (line) => fs.appendFileSync(process.argv[1], `${line}\n`);
const server = http.createServer((request, response) => {
  note(`request ${request.method} ${request.url}`);
  response.end("x");
});
server.on("connection", () => note("connection"));
server.on("upgrade", (request, socket) => {
  note(`upgrade ${request.url}`);
  socket.destroy();
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
' "$work/arrived" >"$work/port" &
deadline=$((SECONDS + 10))
until [ -s "$work/port" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
start_fed env QOB_PROBE_REACH="http://127.0.0.1:$(cat "$work/port")" "$probe"
credential_kept=1
if wait_for_line "probe done" 90; then
  grep -q probe-credential "/proc/$pid/environ" || credential_kept=0
fi
echo "signal TERM" >&3
ended_status=
# Whatever the page sent has had until the program ended to arrive.
if wait_for_end 30 && [ "$ended_status" -eq 0 ] && [ ! -s "$work/arrived" ] &&
   [ "$(grep '^probe reach' "$work/out")" = "$want_reach" ] &&
   grep -q '"credential":{"ok":"probe-credential"}' "$work/out" && [ "$credential_kept" -eq 0 ]; then
  pass
else
  failure "reach: the page reached the server, or the credential stayed in the environment ($credential_kept)"
  echo "--- arrived"; cat "$work/arrived"
fi
exec 3>&-

# Closing the window ends the program the same way.
start /dev/null env QOB_PROBE_CLOSE=1 "$probe"
ended_status=
if wait_for_end 90 && [ "$ended_status" -eq 0 ] && grep -q '^probe done' "$work/out" &&
   [ "$(tail -n 1 "$work/out")" = "probe exit " ] && [ -z "$(own_stderr)" ]; then
  pass
else
  failure "closing the window: ended with status ${ended_status:-none}"
fi

# One search in the window, as a person runs it: a Profile and consent given
# beforehand through the command driver, automatic review on, the keyword typed and
# "Search SEEK" pressed; the fake job board answers the search and the job page, the
# local scan service writes the Review, and its card opens in the window.
"$node" --input-type=module -e "
import { readFileSync } from 'node:fs';
import { startFakeBoard } from '$source_dir/browser-helper/test/support/fake-board.mjs';
const cards = readFileSync('$source_dir/browser-helper/fixtures/search-cards.html', 'utf8');
const board = await startFakeBoard({ searches: { 'Data Analyst': cards } });
console.log(board.resolveSetting);
" >"$work/board" 2>"$work/board.err" &
deadline=$((SECONDS + 30))
until [ -s "$work/board" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
search_data="$work/search-data"
mkdir -p "$search_data"
XDG_DATA_HOME="$search_data" "$dispatch" >"$work/seed" 2>&1 <<'EOF'
{"id":1,"cmd":"save_job_scan_profile","args":{"id":null,"input":{"name":"Data Analyst","cv":"Senior data analyst: I build and maintain SQL models, improve data quality checks and present findings to operations leads.","supplemental":"","language":"en"}}}
{"id":2,"cmd":"select_job_scan_profile","args":{"id":1}}
{"id":3,"cmd":"give_ai_transfer_consent","args":{}}
EOF
start_fed env XDG_DATA_HOME="$search_data" QOB_PROBE_SEARCH="Data Analyst" \
  QOB_HELPER_TEST_RESOLVE="$(head -n 1 "$work/board")" "$probe"
# The picture shows the open card, so only that it is not blank is checked.
want_search='probe search {"ready":true,"progress":"Processed 1 listings. 1 JDs available locally.","reviews":1,"title":"Senior Data Analyst","open":true,"letters":true}'
if ! wait_for_line "probe done" 200; then
  failure "search: the probe did not finish"
elif [ "$(grep '^probe search' "$work/out")" = "$want_search" ] &&
     grep -q '^probe screenshot {"width":1280,"severalColours":true,' "$work/out"; then
  pass
else
  failure "search: unexpected reports"
  echo "--- seed"; cat "$work/seed"
fi
if [ -n "${QOB_WINDOW_SEARCH_SCREENSHOT:-}" ] && [ -s "$work/window.png" ]; then
  cp "$work/window.png" "$QOB_WINDOW_SEARCH_SCREENSHOT"
fi
echo "signal TERM" >&3
ended_status=
if ! wait_for_end 30 || [ "$ended_status" -ne 0 ]; then
  failure "search: SIGTERM ended with status ${ended_status:-none}"
fi
exec 3>&-

# The program itself: a bad setting stops it in the setup hook, before any command.
start /dev/null env QOB_SCAN_CONCURRENCY=17 "$program"
ended_status=
if wait_for_end 60 && [ "$ended_status" -ne 0 ] && [ ! -s "$work/out" ] &&
   [ "$(own_stderr)" = "Failed to setup app: error encountered during setup hook: QOB_SCAN_CONCURRENCY must be an integer between 1 and 16" ]; then
  pass
else
  failure "bad QOB_SCAN_CONCURRENCY: ended with status ${ended_status:-none}"
fi

# The program itself starts its page process, inside the sandbox (its own mount and
# process namespaces), and ends cleanly on a signal. It runs below the relay, which
# shares its namespaces.
start_fed perl -e "$signal_relay" "$program"
deadline=$((SECONDS + 60))
until web=$(web_process_of "$pid") || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
sandboxed=0
if [ -n "$web" ] && [ "$(readlink "/proc/$web/ns/mnt")" != "$(readlink "/proc/$pid/ns/mnt")" ] &&
   [ "$(readlink "/proc/$web/ns/pid")" != "$(readlink "/proc/$pid/ns/pid")" ]; then
  sandboxed=1
fi
sleep 1
ended_status=
echo TERM >&3
exec 3>&-
if [ "$sandboxed" -eq 1 ] && wait_for_end 30 && [ "$ended_status" -eq 0 ] && [ ! -s "$work/out" ]; then
  pass
else
  failure "program: page process ${web:-not found}, sandboxed $sandboxed; SIGTERM ended with status ${ended_status:-none}"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
