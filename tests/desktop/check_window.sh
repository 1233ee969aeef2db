#!/usr/bin/env bash
# The real window, run under a virtual display (xvfb-run): the page loads from the
# embedded files and reaches the local scan service, commands and events travel
# through the real bridge, the window shows the page, a bad setting stops the start
# in the setup hook, and a signal or closing the window ends the program through the
# exit hook with status 0.
#   check_window.sh <qob_didaviz> <qob_didaviz_probe> <node> <scan-service/server.mjs>
# With QOB_WINDOW_SCREENSHOT set, the probe's picture of the window is kept there.
set -u
program=$(realpath "$1")
probe=$(realpath "$2")
node=$3
service=$4
work=$(mktemp -d)
pids=()
service_pid=
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME="$work/data" HOME="$work/home" NO_AT_BRIDGE=1
mkdir -p "$HOME"
unset QOB_SCAN_CONCURRENCY
export QOB_API_CREDENTIAL=probe-credential
# The program honours these; the service is reached directly.
unset ALL_PROXY all_proxy HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy
QOB_SCAN_SERVICE_CREDENTIAL=probe-credential "$node" "$service" --host 127.0.0.1 --port 0 \
  >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/service.out" ] && break
  sleep 0.1
done
case "$(head -n 1 "$work/service.out")" in
  QOB_API_URL=http://127.0.0.1:*) export QOB_API_URL=$(head -n 1 "$work/service.out" | cut -d= -f2-) ;;
  *) echo "the scan service did not start"; cat "$work/service.err"; exit 1 ;;
esac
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
# Waits up to $2 seconds for process $1 to end; its status in $ended_status.
wait_for_end() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
  wait "$1"
  ended_status=$?
  return 0
}
# Lines on standard error other than those of the web view's own processes.
own_stderr() { grep -v -e '^$' -e '^(WebKit' "$work/err"; }

want_page='probe page {"url":"qob://app/index.html","title":"QOB Didaviz","lang":"en","moduleScripts":1,"styleSheets":1,"background":"rgb(29, 30, 44)","light":true,"toCheck":"To check (1)Add Profile","unknown":{"err":"command no_such_command not found"},"badArgs":{"err":"invalid args `id` for command `select_job_scan_profile`: invalid type: string \"3\", expected i64"},"credential":{"ok":"probe-credential"},"refusedLink":{"err":"QOB only opens SEEK pages: the link must begin with https://au.seek.com/, https://seek.com.au/ or https://www.seek.com.au/."},"unreadable":{"err":"QOB could not read a request of the page. Reload QOB and try again."},"listen":true,"unlisten":{"ok":null},"badUnlisten":{"err":"QOB could not read a request of the page. Reload QOB and try again."},"index":[200,"text/html"],"script":[200,"text/javascript"],"sheet":[200,"text/css"],"font":[200,"font/woff2"],"missing":[404,"text/plain"],"popup":true,"stayed":"qob://app/index.html","eventListener":true}'
# Three events from one worker thread, the second to a name nobody listens to: the
# page sees the first and the last, in order.
want_event='probe event [["seek-collection-progress",1],["seek-collection-progress",3]]'
# The window shows the page: its background first, the "ALPHA" badge in its yellow.
want_screenshot='probe screenshot {"width":1280,"severalColours":true,"dominant":"#1d1e2c","alphaYellow":true}'

# The page through the bridge, then a signal ends the program.
for signal in TERM INT; do
  "$probe" >"$work/out" 2>"$work/err" &
  pid=$!
  pids+=("$pid")
  if ! wait_for_line "probe done" 90; then
    failure "page and bridge ($signal): the probe did not finish"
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
  kill -"$signal" "$pid"
  if wait_for_end "$pid" 30 && [ "$ended_status" -eq 0 ] && [ "$(tail -n 1 "$work/out")" = "probe exit " ] &&
     [ -z "$(own_stderr)" ]; then
    pass
  else
    failure "SIG$signal: ended with status ${ended_status:-none}"
  fi
done

# Closing the window ends the program the same way.
QOB_PROBE_CLOSE=1 "$probe" >"$work/out" 2>"$work/err" &
pid=$!
pids+=("$pid")
ended_status=
if wait_for_end "$pid" 90 && [ "$ended_status" -eq 0 ] && grep -q '^probe done' "$work/out" &&
   [ "$(tail -n 1 "$work/out")" = "probe exit " ] && [ -z "$(own_stderr)" ]; then
  pass
else
  failure "closing the window: ended with status ${ended_status:-none}"
fi

# The program itself: a bad setting stops it in the setup hook, before any command.
QOB_SCAN_CONCURRENCY=17 "$program" >"$work/out" 2>"$work/err" &
pid=$!
pids+=("$pid")
ended_status=
if wait_for_end "$pid" 60 && [ "$ended_status" -ne 0 ] && [ ! -s "$work/out" ] &&
   [ "$(own_stderr)" = "Failed to setup app: error encountered during setup hook: QOB_SCAN_CONCURRENCY must be an integer between 1 and 16" ]; then
  pass
else
  failure "bad QOB_SCAN_CONCURRENCY: ended with status ${ended_status:-none}"
fi

# The program itself starts its page process and ends cleanly on a signal.
"$program" >"$work/out" 2>"$work/err" &
pid=$!
pids+=("$pid")
deadline=$((SECONDS + 60))
until pgrep -P "$pid" -f WebKitWebProcess >/dev/null || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
started=0
pgrep -P "$pid" -f WebKitWebProcess >/dev/null && started=1
sleep 1
ended_status=
kill -TERM "$pid"
if [ "$started" -eq 1 ] && wait_for_end "$pid" 30 && [ "$ended_status" -eq 0 ] && [ ! -s "$work/out" ]; then
  pass
else
  failure "program: SIGTERM ended with status ${ended_status:-none}"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
