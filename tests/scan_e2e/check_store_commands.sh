#!/usr/bin/env bash
# Profiles, AI-transfer consent, pending scans and Review history through the real
# dispatcher on a real store: a first start, a second start on the same data, no data
# folder at all, and a file where the data folder should be.
set -u
driver=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset QOB_SCAN_CONCURRENCY
failures=0
checks=0

# Runs the driver on $work/in with the environment given as arguments and compares
# its answers with $work/want.
check() {
  local what=$1
  shift
  checks=$((checks + 1))
  (cd "$work" && env "$@" "$driver" <"$work/in" >"$work/out" 2>"$work/err")
  local status=$?
  if [ "$status" -ne 0 ] || ! cmp -s "$work/out" "$work/want"; then
    echo "$what: status $status"; diff "$work/want" "$work/out"; cat "$work/err"; failures=$((failures + 1))
  fi
}

# The content hashes of ("CV text", "") and ("Other CV", "Notes").
hash1=v1:fffcb671a51b7d837fd9add01d1598a2635efe7699c229f5a59d0b3304b34d74
hash2=v1:18504f34ced923a8b8e5b9e0708a0b4f1114726a1fac97489f87b9c0ba1a0b50
profile1='{"contentHash":"'$hash1'","id":1,"name":"Analyst","evidenceId":1,"cv":"CV text","supplemental":"","language":"zh-TW","archived":false}'
profile2='{"contentHash":"'$hash2'","id":2,"name":"Writer","evidenceId":2,"cv":"Other CV","supplemental":"Notes","language":"en","archived":false}'
archived1=${profile1/'"archived":false'/'"archived":true'}

cat >"$work/in" <<'IN'
{"id":1,"cmd":"job_scan_profiles","args":{}}
{"id":2,"cmd":"ai_transfer_consent","args":{}}
{"id":3,"cmd":"pending_job_scans","args":{}}
{"id":4,"cmd":"save_job_scan_profile","args":{"input":["  Analyst\u3000","CV text","","zh-TW"]}}
{"id":5,"cmd":"save_job_scan_profile","args":{"id":null,"input":{"name":"Writer","cv":"Other CV","supplemental":"Notes","language":"en"}}}
{"id":6,"cmd":"select_job_scan_profile","args":{"id":1}}
{"id":7,"cmd":"job_scan_profiles","args":{}}
{"id":8,"cmd":"select_job_scan_profile","args":{"id":-1}}
{"id":9,"cmd":"archive_job_scan_profile","args":{"id":1,"archived":true}}
{"id":10,"cmd":"job_scan_profiles","args":{}}
{"id":11,"cmd":"save_job_scan_profile","args":{"id":7,"input":["Name","CV","","en"]}}
{"id":12,"cmd":"save_job_scan_profile","args":{"input":[" ","CV","","en"]}}
{"id":13,"cmd":"give_ai_transfer_consent","args":{}}
{"id":14,"cmd":"ai_transfer_consent","args":{}}
{"id":15,"cmd":"job_review_history","args":{"jobId":1,"evidenceId":1}}
IN
cat >"$work/want" <<OUT
{"id":1,"ok":{"profiles":[],"selectedId":null}}
{"id":2,"ok":false}
{"id":3,"ok":[]}
{"id":4,"ok":$profile1}
{"id":5,"ok":$profile2}
{"id":6,"ok":null}
{"id":7,"ok":{"profiles":[$profile1,$profile2],"selectedId":1}}
{"id":8,"err":"Choose an active Profile."}
{"id":9,"ok":null}
{"id":10,"ok":{"profiles":[$profile2,$archived1],"selectedId":null}}
{"id":11,"err":"Profile no longer exists."}
{"id":12,"err":"Enter a Profile name of 1 to 128 characters."}
{"id":13,"ok":null}
{"id":14,"ok":true}
{"id":15,"ok":[]}
OUT
check "first start" XDG_DATA_HOME="$work/data"

cat >"$work/in" <<'IN'
{"id":1,"cmd":"ai_transfer_consent","args":{}}
{"id":2,"cmd":"job_scan_profiles","args":{}}
IN
cat >"$work/want" <<OUT
{"id":1,"ok":true}
{"id":2,"ok":{"profiles":[$profile2,$archived1],"selectedId":null}}
OUT
check "second start" XDG_DATA_HOME="$work/data"

cat >"$work/in" <<'IN'
{"id":1,"cmd":"job_scan_profiles","args":{}}
{"id":2,"cmd":"save_job_scan_profile","args":{"input":["Name","CV","","en"]}}
{"id":3,"cmd":"select_job_scan_profile","args":{"id":1}}
{"id":4,"cmd":"archive_job_scan_profile","args":{"id":1,"archived":false}}
{"id":5,"cmd":"ai_transfer_consent","args":{}}
{"id":6,"cmd":"give_ai_transfer_consent","args":{}}
{"id":7,"cmd":"pending_job_scans","args":{}}
{"id":8,"cmd":"job_review_history","args":{"jobId":1,"evidenceId":1}}
IN
: >"$work/want"
for id in 1 2 3 4 5 6 7 8; do
  echo '{"id":'$id',"err":"QOB could not find its local data folder."}' >>"$work/want"
done
check "no data folder" -u HOME -u XDG_DATA_HOME

mkdir -p "$work/blocked"
echo "not a folder" >"$work/blocked/com.qob.didaviz"
: >"$work/want"
for id in 1 2 3 4 5 6 7 8; do
  echo '{"id":'$id',"err":"QOB could not create its local data folder. Check that the Application Support folder is writable."}' >>"$work/want"
done
check "a file in its place" XDG_DATA_HOME="$work/blocked"

if [ "$failures" -eq 0 ]; then echo "$checks passed, 0 failed"; else echo "$((checks - failures)) passed, $failures failed"; exit 1; fi
