#!/usr/bin/env bash
# Health, credit balance and usage through the real dispatcher against the local scan
# service; then the same commands with the service gone and with a refused base URL.
set -u
node=$1
service=$2
driver=$3
source "$(dirname "${BASH_SOURCE[0]}")/../support/own_processes.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../support/scan_service.sh"
work=$(mktemp -d)
trap 'stop_scan_service; rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
unset QOB_SCAN_CONCURRENCY QOB_API_CREDENTIAL
# The program honours these; the service is reached directly.
unset ALL_PROXY all_proxy HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy
for name in HOST PORT BASE CREDENTIAL CONTROL_TOKEN BALANCE PENDING_ANSWERS PROCESSING_MS; do
  unset "QOB_SCAN_SERVICE_$name"
done
failures=0
checks=0

start_scan_service "$node" "$service" "$work" || exit 1
url=$service_url

# Runs the driver on $work/in with QOB_API_URL=$1 and compares its answers with $work/want.
check() {
  checks=$((checks + 1))
  (cd "$work" && QOB_API_URL="$1" "$driver" <"$work/in" >"$work/out" 2>"$work/err")
  local status=$?
  if [ "$status" -ne 0 ] || ! cmp -s "$work/out" "$work/want"; then
    echo "$2: status $status"; diff "$work/want" "$work/out"; cat "$work/err"; failures=$((failures + 1))
  fi
}

cat >"$work/in" <<'IN'
{"id":1,"cmd":"api_server_health","args":{}}
{"id":2,"cmd":"job_scan_quota","args":{"credential":"local-dev-credential"}}
{"id":3,"cmd":"job_scan_quota","args":{"credential":"not-the-credential"}}
{"id":4,"cmd":"job_scan_usage","args":{"credential":"local-dev-credential"}}
{"id":5,"cmd":"job_scan_usage","args":{"credential":"local-dev-credential","cursor":null}}
{"id":6,"cmd":"job_scan_usage","args":{"credential":"local-dev-credential","cursor":"abc"}}
{"id":7,"cmd":"job_scan_usage","args":{"credential":"local-dev-credential","cursor":"{0B8F5C2E-1C1D-4A57-9D0E-2B2F9A1F3C44}"}}
{"id":8,"cmd":"job_scan_usage","args":{"credential":"not-the-credential"}}
IN
cat >"$work/want" <<OUT
{"id":1,"ok":{"reachable":true,"url":"${url}healthz","message":"HTTP 200"}}
{"id":2,"ok":{"remaining":100,"reserved":0}}
{"id":3,"err":"Job Scan quota unavailable: unauthorized"}
{"id":4,"ok":{"balance":{"bonus":0,"purchased":100,"remaining":100,"reserved":0},"items":[],"nextCursor":null}}
{"id":5,"ok":{"balance":{"bonus":0,"purchased":100,"remaining":100,"reserved":0},"items":[],"nextCursor":null}}
{"id":6,"err":"Usage unavailable: invalid_input"}
{"id":7,"err":"Usage unavailable: invalid_input"}
{"id":8,"err":"Usage unavailable: unauthorized"}
OUT
check "$url" "service running"

stop_scan_service
cat >"$work/in" <<'IN'
{"id":1,"cmd":"api_server_health","args":{}}
{"id":2,"cmd":"job_scan_quota","args":{"credential":"local-dev-credential"}}
{"id":3,"cmd":"job_scan_usage","args":{"credential":"local-dev-credential"}}
IN
cat >"$work/want" <<OUT
{"id":1,"ok":{"reachable":false,"url":"${url}healthz","message":"Could not connect to the API endpoint"}}
{"id":2,"err":"Job Scan quota unavailable: api_unavailable"}
{"id":3,"err":"Usage unavailable: api_unavailable"}
OUT
check "$url" "service gone"

cat >"$work/want" <<'OUT'
{"id":1,"ok":{"reachable":false,"url":null,"message":"QOB_API_URL requires HTTPS; HTTP is limited to loopback development."}}
{"id":2,"err":"QOB_API_URL requires HTTPS; HTTP is limited to loopback development."}
{"id":3,"err":"QOB_API_URL requires HTTPS; HTTP is limited to loopback development."}
OUT
check "http://qob-scan.example/" "remote http refused"

if [ "$failures" -eq 0 ]; then echo "$checks passed, 0 failed"; else echo "$((checks - failures)) passed, $failures failed"; exit 1; fi
