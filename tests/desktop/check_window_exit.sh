#!/usr/bin/env bash
# The real window, run under a virtual display (xvfb-run): closing the window or a
# SIGTERM ends the program at once, whatever it is waiting for, and loses nothing.
# For each kind of work in flight, once through the window's close button and once
# through SIGTERM:
# - a credit-balance request that the scan service takes and never answers;
# - a Job Scan whose POST the service has charged and then never answers: the scan
#   stays pending in the store with its request, for the next Scan or the recovery;
# - a collect-and-scan run waiting out the 600 s the busy service asked for.
# Then, with a credit-balance request in flight, the same while one of WebKit's
# processes never ends by itself: the network process, the web process, the D-Bus
# proxy or both bubblewrap processes of the page's sandbox stopped (SIGSTOP), or the
# network process spinning (a module loaded into it spins from SIGUSR2 on and never
# ends).
# Then a search whose job-board page never comes, its browser open, with the program
# started by a launcher that first started, in the background, a bubblewrap sandbox
# and programs named as WebKit's processes are, and with a second instance of the
# program running its own search beside it; ended by the close button, SIGTERM,
# SIGINT and SIGHUP. Last, a program killed outright with a search in flight, and the
# start after it.
# Each ends with status 0 through the exit hook within 3 s (the requests' own limits
# are 5 s and 70 s); the time from the close or the signal to the end is printed.
# No process the program started is left once it has ended: the page's web process
# and its sandbox are gone at once, the rest within a second. What the launcher
# started and the second instance's processes still run a second after the end.
# No file of the program's is left in the runtime folder (the D-Bus proxy's sockets)
# or the temporary folder (the browser's profile, its driver's files): both hold just
# what they held before the program started, the second instance's files included.
# The window is closed through the probe's standard input, a pipe: a signal handler
# in the probe would take the signal the JavaScript engine pauses its threads with for
# garbage collection, and the collector would wait for good. The engine collects
# continuously in the cases closed this way, so such a handler hangs them every time.
# The signals and the holds go through the same pipe: the probe sends the signal to
# itself, and stops WebKit's processes (or makes one spin) through pidfds of its own.
# The test signals nothing: a shell reaps its children as soon as they end, so no id
# it keeps is surely its own child's, and WebKit's processes are not its children at
# all. It runs in a private pid namespace of its own (tests/support/in_pid_namespace.sh),
# whose end kills whatever is left: the bus, the job board, what the launcher started
# and what a failed case left. Whether a process still runs is read from /proc, by its
# id and the start time noted when it was seen first (tests/support/own_processes.sh).
# A private session bus runs for the program, as on a desktop, so that WebKit starts
# its D-Bus proxy.
# Where the system refuses pidfds the program signals none of WebKit's processes, so the
# cases with one of them stopped or spinning are reported skipped.
#   in_pid_namespace.sh check_window_exit.sh <qob_didaviz_probe> <node> <scan-service/server.mjs>
#                        <qob_pipeline_store_tool> <spinning process module>
#                        <browser-helper/test/support/fake-board.mjs> <qob_pidfds_available>
set -u
if [ "$PPID" -ne 1 ]; then
  echo "run it in a private pid namespace of its own (tests/support/in_pid_namespace.sh), which ends what it starts"
  exit 2
fi
probe=$(realpath "$1")
node=$2
service=$3
store_tool=$(realpath "$4")
spinning_module=$(realpath "$5")
fake_board=$(realpath "$6")
pidfds_available=$7
work=$(mktemp -d)
# The program's runtime and temporary folders, and the session bus's socket, where the
# sockets made inside them fit (a socket's path holds at most 107 bytes), and where the
# program keeps its helpers' folder in its temporary folder: that needs a path of 29
# bytes at most, else the folder goes in /tmp and the checks below would not see it.
# Under a longer TMPDIR they go in a folder of the test's own in /tmp.
short=$work
if [ "${#work}" -gt 25 ]; then short=$(mktemp -d /tmp/qob-exit-XXXXXX); fi
trap 'rm -rf "$work" "$short"' EXIT
# Writing a request to a probe that has already ended fails instead of ending the script.
trap '' PIPE
export HOME="$work/home" NO_AT_BRIDGE=1
mkdir -p "$HOME"
# The program's runtime and temporary folders, watched for what it leaves. Only the
# program and its second instance are given the temporary folder.
export XDG_RUNTIME_DIR="$short/runtime"
program_tmp="$short/tmp"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$program_tmp"
# A session bus of its own, which starts no service.
cat >"$work/bus.conf" <<END_OF_CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$short</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
END_OF_CONF
dbus-daemon --config-file="$work/bus.conf" --nofork --print-address=1 >"$work/bus" 2>"$work/bus.err" &
deadline=$((SECONDS + 10))
until [ -s "$work/bus" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
[ -s "$work/bus" ] || { echo "the session bus did not start"; cat "$work/bus.err"; exit 1; }
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
export DBUS_SESSION_BUS_ADDRESS
unset QOB_SCAN_CONCURRENCY QOB_SCAN_DIAGNOSTICS
unset ALL_PROXY all_proxy HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy
export QOB_API_CREDENTIAL=probe-credential
token=window-exit-control-token
source "$(dirname "${BASH_SOURCE[0]}")/../support/own_processes.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../support/scan_service.sh"
start_scan_service "$node" "$service" "$work" QOB_SCAN_SERVICE_CREDENTIAL=probe-credential \
  QOB_SCAN_SERVICE_CONTROL_TOKEN=$token || exit 1
export QOB_API_URL=$service_url
control_url="${QOB_API_URL%/api/}/__control"
cd "$work" || exit 1
passed=0
failed=0

# A job board whose search page never comes (a day's delay): a search waits with its
# browser open and its profile written until the program ends. Each request it takes
# is a line "request PATH".
search_path=/data-analyst-jobs/in-All-Sydney-NSW
"$node" --input-type=module -e "
import { startFakeBoard } from '$fake_board';
const board = await startFakeBoard({ delays: { '$search_path': 86400000 } });
console.log(board.resolveSetting);
let told = 0;
setInterval(() => { for (; told < board.requests.length; told++) console.log('request ' + board.requests[told].path); }, 20);
" >"$work/board" 2>"$work/board.err" &
deadline=$((SECONDS + 30))
until [ -s "$work/board" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
[ -s "$work/board" ] || { echo "the job board did not start"; cat "$work/board.err"; exit 1; }
resolve=$(head -n 1 "$work/board")
board_requests() { grep -c '^request ' "$work/board"; }
collect_invoke="{\"command\":\"live_seek_search\",\"args\":{\"url\":\"https://www.seek.com.au$search_path\",\"limit\":5}}"

# A launcher as a sandboxed application's may be: it starts, in the background, a
# bubblewrap sandbox and programs named as WebKit's processes are, notes their ids in
# the file $1, and then becomes the program (the rest of its arguments). What it
# started runs on once the program has ended, until the namespace ends.
mkdir "$work/fakes"
for name in WebKitNetworkProcess WebKitWebProcess xdg-dbus-proxy; do ln -s "$(command -v sleep)" "$work/fakes/$name"; done
cat >"$work/launcher" <<'END_OF_LAUNCHER'
#!/bin/sh
noted=$1
shift
fakes=$(dirname "$0")/fakes
for name in WebKitNetworkProcess WebKitWebProcess xdg-dbus-proxy; do
  "$fakes/$name" 600 </dev/null >/dev/null 2>&1 &
  echo $! >>"$noted"
done
bwrap --ro-bind / / --dev /dev --unshare-pid sleep 600 </dev/null >/dev/null 2>&1 &
echo $! >>"$noted"
exec "$@"
END_OF_LAUNCHER
chmod +x "$work/launcher"

# What the runtime folder holds and the top of the temporary folder, one path a line.
# WebKit's folders in the runtime folder stay, as for every program that uses WebKit,
# and so does dconf's, which every program of the session shares.
folders_now() {
  find "$XDG_RUNTIME_DIR" -mindepth 1 ! -path "$XDG_RUNTIME_DIR/webkitgtk" ! -path "$XDG_RUNTIME_DIR/.flatpak" \
    ! -path "$XDG_RUNTIME_DIR/dconf" ! -path "$XDG_RUNTIME_DIR/dconf/*" | sort
  find "$program_tmp" -mindepth 1 -maxdepth 1 | sort
}

failure() {
  failed=$((failed + 1))
  echo "FAILED $1"
  echo "--- stdout"; cat "$work/out" 2>/dev/null; echo "--- stderr"; cat "$work/err" 2>/dev/null
}
# One request to the service's control interface: control METHOD PATH [JSON BODY].
control() {
  "$node" -e '
const [method, url, token, body] = process.argv.slice(1);
const response = await fetch(url, { method, headers: { "X-QOB-Control-Token": token, "Content-Type": "application/json" }, body: body || undefined });
if (!response.ok) { console.error(`${method} ${url}: ${response.status}`); process.exit(1); }
process.stdout.write(await response.text());
' --input-type=module "$1" "$control_url/$2" "$token" "${3:-}"
}
# Whether the service has received a request "METHOD PATH-ENDING".
received() {
  control GET requests | "$node" -e '
let text = ""; process.stdin.on("data", (c) => { text += c; }).on("end", () => {
  const [method, path] = process.argv.slice(1);
  process.exit(JSON.parse(text).requests.some((r) => r.method === method && r.path.endsWith(path)) ? 0 : 1);
});' "$1" "$2"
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
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# The processes below $1 now, one "pid parent start name" line each, read from /proc
# (fields as read_proc reads them).
descendants_of() {
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$1" '
    {
      last = 0
      for (i = length($0); i > 0; i--) if (substr($0, i, 1) == ")") { last = i; break }
      first = index($0, "(")
      split(substr($0, last + 2), fields, " ")
      line[$1] = $1 " " fields[2] " " fields[20] " " substr($0, first + 1, last - first - 1)
      children[fields[2]] = children[fields[2]] " " $1
    }
    END {
      queue[1] = root; head = 1; tail = 1
      while (head <= tail) {
        count = split(children[queue[head++]], found, " ")
        for (i = 1; i <= count; i++) { queue[++tail] = found[i]; print line[found[i]] }
      }
    }'
}
# Notes every process below $1 (started at $2) in file $3 until $1 has ended.
watch_descendants() {
  while running "$1" "$2"; do
    descendants_of "$1" >>"$3"
    sleep 0.05
  done
}
# Of the processes noted in file $1, the page's: each web process and its sandbox,
# the processes above it below the program $2.
page_processes_of() {
  sort -u "$1" | awk -v root="$2" '
    { parent[$1] = $2; line[$1] = $0; if ($4 == "WebKitWebProces") web[$1] = 1 }
    END {
      for (pid in web)
        for (p = pid; p in line && p != root && !(p in seen); p = parent[p]) { seen[p] = 1; print line[p] }
    }'
}
# Of the "pid parent start name" lines read, "pid name" of those whose process still
# runs.
still_running() {
  local pid start name
  while read -r pid _ start name; do
    if running "$pid" "$start"; then echo "$pid $name"; fi
  done
}
# Of the "pid parent start name" lines of the processes below the program $1, those
# that the launcher started (their ids in file $2) and whatever runs below them.
launched_lines() {
  descendants_of "$1" | awk -v ids="$(tr '\n' ' ' <"$2")" '
    BEGIN { count = split(ids, list, " "); for (i = 1; i <= count; i++) keep[list[i]] = 1 }
    ($1 in keep) || ($2 in keep) { keep[$1] = 1; print }'
}
# The lines of file $1 without the processes in file $2 (the launcher's).
without_launched() {
  sort -u "$1" | awk -v ids="$(awk '{ print $1 }' "$2" 2>/dev/null | tr '\n' ' ')" '
    BEGIN { count = split(ids, list, " "); for (i = 1; i <= count; i++) skip[list[i]] = 1 }
    !($1 in skip)'
}
# Of the "pid parent start name" lines read, those of WebKit's processes.
webkit_lines() { awk '$4 ~ /^WebKit/ || $4 == "bwrap" || $4 == "xdg-dbus-proxy"'; }

# Waits up to 30 s for this shell's child $1 (started at $2) to end; its status in
# $ended_status, the milliseconds since $3 (a now_ms) in $ended_after.
wait_for_end() {
  local deadline=$((SECONDS + 30))
  while running "$1" "$2"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.01
  done
  ended_after=$(($(now_ms) - $3))
  # Quietly: the shell would report a probe that a signal ended.
  wait "$1" 2>/dev/null
  ended_status=$?
}

# The CPU time process $1 has used, in clock ticks.
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
# Has the probe on descriptor 3 hold the processes of case $1 below it: stopped, or
# the network process made to spin, which is then seen to burn CPU time. Fails,
# saying why, when it cannot.
hold() {
  local answer spinning before
  echo "hold $1" >&3
  wait_for_line 'probe \(held\|hold-failed\) ' 10 || { echo "the probe did not answer the hold"; return 1; }
  answer=$(grep -m 1 '^probe \(held\|hold-failed\) ' "$work/out")
  case "$answer" in
    "probe held "*) ;;
    *) echo "${answer#probe hold-failed }"; return 1 ;;
  esac
  [ "$1" = spinning ] || return 0
  spinning=$(echo "$answer" | cut -d ' ' -f 4)
  before=$(cpu_ticks "$spinning")
  sleep 0.3
  [ $(($(cpu_ticks "$spinning") - before)) -ge 3 ] || { echo "the network process does not spin"; return 1; }
}
declare -A held_label=([network]="the network process stopped" [web]="the web process stopped"
  [proxy]="the D-Bus proxy stopped" [sandbox]="the page's bubblewrap stopped"
  [spinning]="the network process spinning")

# What was left once the program $1 of case "$2" ended at $3 (ms): processes it
# started (noted in file $4) a second after the end, and files in the runtime and
# temporary folders beside those of $5 (what they held before). What the launcher
# started and the second instance's processes must still run.
check_what_is_left() {
  local pid=$1 what=$2 ended_at=$3 processes=$4 files_before=$5 own left launched_left
  own="$processes.own"
  without_launched "$processes" "$work/launched-now" >"$own"
  until [ -z "$(still_running <"$own")" ] || [ "$(now_ms)" -ge $((ended_at + 1000)) ]; do
    sleep 0.05
  done
  left=$(still_running <"$own" | tr '\n' ' ')
  if [ -z "$(page_processes_of "$own" "$pid")" ] || [ -n "$left" ]; then
    failure "$what: processes left after the program ended: [$left]"
    return 1
  fi
  launched_left=$(still_running <"$work/launched-now" | wc -l)
  if [ "$launched_left" -ne "$(wc -l <"$work/launched-now")" ]; then
    failure "$what: the launcher's processes were ended: $launched_left of $(wc -l <"$work/launched-now") run"
    return 1
  fi
  if [ -n "$other_pid" ] && [ "$(still_running <"$work/other-webkit" | wc -l)" -ne "$(wc -l <"$work/other-webkit")" ]; then
    failure "$what: the other instance's processes were ended"
    return 1
  fi
  if [ "$(folders_now)" != "$files_before" ]; then
    failure "$what: files left or taken away"
    diff <(echo "$files_before") <(folders_now)
    return 1
  fi
}

# One case: work $1 in flight (balance, scan, run or collect), ended by $2 (close,
# TERM, INT or HUP), with the processes of $3 held (none, or one of the cases of
# `hold`), the program started directly or, when $4 is "launcher", by the launcher.
# The probe reads its standard input from a pipe whose write end is descriptor 3.
run_case() {
  local work_kind=$1 how=$2 held=$3 start=${4:-direct} what data seeded evidence fault='' invoke request urls
  local pid pid_start processes watcher started ended_at page_left extra=() launch=() reason files_before requests
  what="$work_kind ($how)"
  [ "$held" = none ] || what="$work_kind ($how, ${held_label[$held]})"
  [ "$start" = direct ] || what="$work_kind ($how, from a launcher, beside another instance)"
  control POST reset >/dev/null && control DELETE requests >/dev/null || { failure "$what: service control"; return; }
  data="$work/data-$work_kind-$how-$held"
  mkdir -p "$data"
  seeded=$(XDG_DATA_HOME="$data" "$store_tool" seed 3) || { failure "$what: seed"; return; }
  evidence=$(echo "$seeded" | "$node" -e 'process.stdin.on("data", (c) => console.log(JSON.parse(c).evidenceId))')
  case "$work_kind" in
    balance)
      fault='{"method":"GET","path":"v1/quota","times":"always","action":"hang"}'
      invoke='{"command":"job_scan_quota","args":{}}'
      request="GET v1/quota"
      ;;
    scan)
      fault='{"method":"POST","path":"v1/scans","times":"always","phase":"after","action":"hang"}'
      invoke="{\"command\":\"scan_saved_job\",\"args\":{\"jobId\":1,\"scanAgain\":false,\"evidenceId\":$evidence,\"language\":\"en\"}}"
      request="POST v1/scans"
      ;;
    run)
      fault='{"method":"POST","path":"v1/scans","times":"always","status":503,"retryAfter":"600","body":{"code":"busy","retryable":true}}'
      urls=$(echo "$seeded" | "$node" -e 'process.stdin.on("data", (c) => console.log(JSON.stringify(JSON.parse(c).urls)))')
      invoke="{\"command\":\"collect_and_scan\",\"args\":{\"maxCredits\":3,\"urls\":$urls,\"evidenceId\":$evidence,\"language\":\"en\"}}"
      request="POST v1/scans"
      ;;
    collect)
      invoke=$collect_invoke
      extra+=(QOB_HELPER_TEST_RESOLVE="$resolve")
      ;;
  esac
  [ -z "$fault" ] || control POST faults "$fault" >/dev/null || { failure "$what: fault"; return; }
  [ "$how" = close ] && extra+=(JSC_collectContinuously=true)
  [ "$held" = spinning ] && extra+=(LD_PRELOAD="$spinning_module" QOB_TEST_SPINNING=WebKitNetworkPr)
  : >"$work/launched"
  : >"$work/launched-now"
  [ "$start" = direct ] || launch=("$work/launcher" "$work/launched")

  rm -f "$work/control"
  mkfifo "$work/control"
  : >"$work/out"
  files_before=$(folders_now)
  requests=$(board_requests)
  env "${extra[@]}" TMPDIR="$program_tmp" XDG_DATA_HOME="$data" QOB_PROBE_INVOKE="$invoke" "${launch[@]}" "$probe" \
    <"$work/control" >"$work/out" 2>"$work/err" &
  pid=$!
  pid_start=$(start_of "$pid")
  exec 3>"$work/control"
  processes="$work/processes-$work_kind-$how-$held"
  watch_descendants "$pid" "$pid_start" "$processes" &
  watcher=$!
  if ! wait_for_line "probe invoked sent" 90; then
    failure "$what: the probe did not send its command"
    return
  fi
  if [ "$start" != direct ]; then
    launched_lines "$pid" "$work/launched" >"$work/launched-now"
  fi
  deadline=$((SECONDS + 30))
  if [ "$work_kind" = collect ]; then
    # The browser has asked for the page: it runs, its profile written.
    until [ "$(board_requests)" -gt "$requests" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
  else
    until received $request || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
  fi
  if [ "$held" != none ] && ! reason=$(hold "$held"); then
    failure "$what: $reason"
    return
  fi
  # In flight for a moment, as a person would close the window some time later.
  sleep 0.3
  started=$(now_ms)
  if [ "$how" = close ]; then echo close >&3; else echo "signal $how" >&3; fi
  ended_status=
  ended_after=
  if ! wait_for_end "$pid" "$pid_start" "$started"; then
    failure "$what: still running 30 s after the $how"
    return
  fi
  ended_at=$((started + ended_after))
  # At once: the page's web process and its sandbox end before the program does.
  without_launched "$processes" "$work/launched-now" >"$processes.own"
  page_left=$(page_processes_of "$processes.own" "$pid" | still_running | tr '\n' ' ')
  if [ "$held" = none ]; then
    echo "exit with $work_kind in flight, after $how: $ended_after ms"
  else
    echo "exit with $work_kind in flight and ${held_label[$held]}, after $how: $ended_after ms"
  fi
  if [ "$ended_status" -ne 0 ] || [ "$ended_after" -gt 3000 ] || [ "$(tail -n 1 "$work/out")" != "probe exit " ]; then
    failure "$what: ended with status $ended_status after $ended_after ms"
    return
  fi
  if [ -n "$page_left" ]; then
    failure "$what: the page's processes outlived the program: [$page_left]"
    return
  fi
  # The rest (the network process, the D-Bus proxy) within a second of the end.
  wait "$watcher"
  check_what_is_left "$pid" "$what" "$ended_at" "$processes" "$files_before" || return
  if [ "$work_kind" = scan ] || [ "$work_kind" = run ]; then
    # Every Scan that went out is pending, its request kept, so nothing paid is lost.
    if ! XDG_DATA_HOME="$data" "$store_tool" inspect | "$node" -e '
let text = ""; process.stdin.on("data", (c) => { text += c; }).on("end", () => {
  const store = JSON.parse(text);
  const ok = store.integrity === "ok" && store.operations.length >= 1 && store.reviews.length === 0 &&
    store.operations.every((operation) => operation.status === "pending" && operation.hasRequest);
  if (!ok) console.log(text);
  process.exit(ok ? 0 : 1);
});'; then
      failure "$what: the store does not hold the pending Scan"
      return
    fi
  fi
  passed=$((passed + 1))
}

# The second instance: started once, with its own search in flight and its own data,
# beside the launcher's cases; its WebKit processes are noted in other-webkit.
other_pid=
other_start=
start_other_instance() {
  local requests
  mkdir -p "$work/other-data"
  rm -f "$work/other-control"
  mkfifo "$work/other-control"
  requests=$(board_requests)
  env TMPDIR="$program_tmp" XDG_DATA_HOME="$work/other-data" QOB_HELPER_TEST_RESOLVE="$resolve" \
    QOB_PROBE_INVOKE="$collect_invoke" "$probe" <"$work/other-control" >"$work/other-out" 2>"$work/other-err" &
  other_pid=$!
  other_start=$(start_of "$other_pid")
  exec 4>"$work/other-control"
  local deadline=$((SECONDS + 90))
  until grep -q "^probe invoked sent" "$work/other-out" || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
  until [ "$(board_requests)" -gt "$requests" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
  descendants_of "$other_pid" | webkit_lines >"$work/other-webkit"
  [ "$(board_requests)" -gt "$requests" ] && [ -s "$work/other-webkit" ]
}

# The second instance ends as well, and then nothing of either is left.
close_other_instance() {
  local files_before=$1 started deadline left
  descendants_of "$other_pid" >"$work/other-all"
  started=$(now_ms)
  echo close >&4
  if ! wait_for_end "$other_pid" "$other_start" "$started" || [ "$ended_status" -ne 0 ]; then
    failure "the other instance: did not end with status 0 after its close"
    return
  fi
  deadline=$((started + ended_after + 1000))
  until [ -z "$(still_running <"$work/other-all")" ] || [ "$(now_ms)" -ge "$deadline" ]; do sleep 0.05; done
  left=$(still_running <"$work/other-all" | tr '\n' ' ')
  other_pid=
  if [ -n "$left" ] || [ "$(folders_now)" != "$files_before" ]; then
    failure "the other instance: left [$left] running, or files"
    diff <(echo "$files_before") <(folders_now)
    return
  fi
  passed=$((passed + 1))
}

# A program killed outright (SIGKILL) with a search in flight: within a second nothing
# it started runs, and what it left in the runtime and temporary folders goes at the
# next start, which is closed in turn.
run_kill_case() {
  local what="collect (KILL, then the next start)" data="$work/data-kill" files_before requests pid pid_start watcher
  local processes="$work/processes-kill" left killed_at started
  mkdir -p "$data"
  files_before=$(folders_now)
  requests=$(board_requests)
  rm -f "$work/control"
  mkfifo "$work/control"
  : >"$work/out"
  env TMPDIR="$program_tmp" XDG_DATA_HOME="$data" QOB_HELPER_TEST_RESOLVE="$resolve" QOB_PROBE_INVOKE="$collect_invoke" \
    "$probe" <"$work/control" >"$work/out" 2>"$work/err" &
  pid=$!
  pid_start=$(start_of "$pid")
  exec 3>"$work/control"
  watch_descendants "$pid" "$pid_start" "$processes" &
  watcher=$!
  wait_for_line "probe invoked sent" 90 || { failure "$what: the probe did not send its command"; return; }
  local deadline=$((SECONDS + 30))
  until [ "$(board_requests)" -gt "$requests" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.1; done
  sleep 0.3
  started=$(now_ms)
  echo "signal KILL" >&3
  if ! wait_for_end "$pid" "$pid_start" "$started" || [ "$ended_status" -ne $((128 + 9)) ]; then
    failure "$what: not killed by the KILL (status ${ended_status:-none})"
    return
  fi
  killed_at=$(now_ms)
  wait "$watcher"
  exec 3>&-
  until [ -z "$(sort -u "$processes" | still_running)" ] || [ "$(now_ms)" -ge $((killed_at + 1000)) ]; do
    sleep 0.05
  done
  left=$(sort -u "$processes" | still_running | tr '\n' ' ')
  [ -z "$left" ] || { failure "$what: processes left after the kill: [$left]"; return; }
  [ "$(folders_now)" != "$files_before" ] || { failure "$what: the kill left nothing to remove"; return; }

  rm -f "$work/control"
  mkfifo "$work/control"
  : >"$work/out"
  env TMPDIR="$program_tmp" XDG_DATA_HOME="$data" QOB_PROBE_INVOKE='{"command":"job_scan_quota","args":{}}' "$probe" \
    <"$work/control" >"$work/out" 2>"$work/err" &
  pid=$!
  pid_start=$(start_of "$pid")
  exec 3>"$work/control"
  wait_for_line "probe invoked sent" 90 || { failure "$what: the next start did not send its command"; return; }
  started=$(now_ms)
  echo close >&3
  if ! wait_for_end "$pid" "$pid_start" "$started" || [ "$ended_status" -ne 0 ]; then
    failure "$what: the next start did not end with status 0 after its close"
    return
  fi
  exec 3>&-
  deadline=$(($(now_ms) + 1000))
  until [ "$(folders_now)" = "$files_before" ] || [ "$(now_ms)" -ge "$deadline" ]; do sleep 0.05; done
  if [ "$(folders_now)" != "$files_before" ]; then
    failure "$what: what the killed program left is still there"
    diff <(echo "$files_before") <(folders_now)
    return
  fi
  passed=$((passed + 1))
}

for work_kind in balance scan run; do
  for how in close TERM; do
    run_case "$work_kind" "$how" none
    exec 3>&-
  done
done
for held in network web proxy sandbox spinning; do
  for how in close TERM; do
    if ! "$pidfds_available"; then
      echo "SKIPPED balance ($how, ${held_label[$held]}): this system refuses pidfds"
      continue
    fi
    run_case balance "$how" "$held"
    exec 3>&-
  done
done
files_before_both=$(folders_now)
if start_other_instance; then
  for how in close TERM INT HUP; do
    run_case collect "$how" none launcher
    exec 3>&-
  done
  close_other_instance "$files_before_both"
else
  failure "the other instance did not start its search"
  cat "$work/other-out" "$work/other-err"
fi
exec 4>&-
run_kill_case

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
