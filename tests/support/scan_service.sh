# Sourced by the shell tests that run the local scan service.
# start_scan_service NODE SERVICE_SCRIPT FOLDER [NAME=VALUE...]: starts the service on
# loopback with those variables added to its environment, its output in FOLDER; sets
# service_pid and service_url (the QOB_API_URL it printed). Fails, saying why, when it
# does not start within 10 s.
start_scan_service() {
  local node=$1 script=$2 folder=$3 line
  shift 3
  env "$@" "$node" "$script" --host 127.0.0.1 --port 0 >"$folder/service.out" 2>"$folder/service.err" &
  service_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$folder/service.out" ] && break
    sleep 0.1
  done
  line=$(head -n 1 "$folder/service.out")
  case "$line" in
    QOB_API_URL=http://127.0.0.1:*) service_url=${line#QOB_API_URL=} ;;
    *) echo "the scan service did not start: $line"; cat "$folder/service.err"; return 1 ;;
  esac
}
