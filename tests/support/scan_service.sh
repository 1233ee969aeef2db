# Sourced by the shell tests that run the local scan service, after own_processes.sh.
# start_scan_service NODE SERVICE_SCRIPT FOLDER [NAME=VALUE...]: starts the service on
# loopback with those variables added to its environment, its output in FOLDER; sets
# service_url (the QOB_API_URL it printed). Fails, saying why, when it does not start
# within 10 s. The service runs below a signal relay, which stops it at
# stop_scan_service or, at the latest, when the test ends.
start_scan_service() {
  local node=$1 script=$2 folder=$3 line
  shift 3
  rm -f "$folder/service.control"
  mkfifo "$folder/service.control" || return 1
  env "$@" perl -e "$signal_relay" "$node" "$script" --host 127.0.0.1 --port 0 \
    <"$folder/service.control" >"$folder/service.out" 2>"$folder/service.err" &
  service_relay=$!
  exec {service_control}>"$folder/service.control"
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
# Stops the service and waits for it.
stop_scan_service() {
  [ -n "${service_control:-}" ] || return 0
  echo TERM >&"$service_control"
  exec {service_control}>&-
  service_control=
  wait "$service_relay" 2>/dev/null
}
