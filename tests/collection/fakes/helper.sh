#!/bin/sh
# Stands in for the browser helper in the runner and pacing tests. The first
# argument chooses what it prints and how it ends; the rest are the mode's own
# (a real helper's operation name and argument may follow and are ignored).
mode=$1
shift

# Writes the given text to the file $1 in one step, so a reader never sees half of it.
publish() {
  file=$1
  shift
  echo "$@" >"$file.part" && mv "$file.part" "$file"
}

case "$mode" in
  bytes)
    # $1 bytes of "a", then exit status $2 (default 0).
    head -c "$1" /dev/zero | tr '\0' a
    exit "${2:-0}"
    ;;
  envelope)
    printf '%s\n' '{"protocolVersion":1,"operation":"liveSeekDetail","result":{"kind":"accessChallenge"},"diagnostics":{"requestedUrl":"https://example.test/job/1","stage":"done","status":200}}'
    ;;
  envelope-then-fail)
    printf '%s\n' '{"protocolVersion":1,"operation":"fixtureSearch","result":{"kind":"emptyResults"}}'
    exit 1
    ;;
  stderr-only)
    echo "only noise on standard error" >&2
    ;;
  invalid-utf8)
    printf '{"a":"\377"}'
    ;;
  env)
    # The value of the variable named $1.
    eval "printf '%s' \"\${$1}\""
    ;;
  hold-pipe)
    # A grandchild in a session of its own keeps the output pipe open while this
    # helper closes its own standard output and waits: only a kill of the whole
    # tree lets the pipe reach its end. Pids go to the file $1.
    setsid sleep 300 &
    grandchild=$!
    sleep 300 &
    child=$!
    publish "$1" "$$ $grandchild $child"
    exec 1>&-
    wait
    ;;
  orphan)
    # Leaves an orphan behind that nothing can reach through parent ids or the
    # process group: a grandchild, started through a child that exits at once, in a
    # session of its own, holding the output pipe. Then, as $2 says, the helper
    # prints a complete envelope and exits 0 ("exit") or waits to be ended ("wait").
    # "guard helper orphan" pids go to the file $1 once the orphan has left.
    ( setsid sh -c 'echo $$ >"$1.orphan.part" && mv "$1.orphan.part" "$1.orphan" && exec sleep 300' sh "$1" & )
    while [ ! -f "$1.orphan" ]; do sleep 0.01; done
    publish "$1" "$PPID $$ $(cat "$1.orphan")"
    if [ "$2" = wait ]; then
      exec sleep 300
    fi
    printf '%s\n' '{"protocolVersion":1,"operation":"fixtureSearch","result":{"kind":"emptyResults"}}'
    ;;
  wait-for)
    # Publishes its pid to the file $1, waits for the file $2, prints {} and exits 0.
    publish "$1" "$$"
    while [ ! -f "$2" ]; do sleep 0.01; done
    printf '{}'
    ;;
  temp-files)
    # Writes into a folder of its own in TMPDIR from a child that lives on, as a
    # browser writes its profile, and publishes TMPDIR to the file $1 once written;
    # then prints {} and exits 0 ("exit") or waits to be ended ("wait").
    mkdir "$TMPDIR/profile" && echo data >"$TMPDIR/profile/file" || exit 1
    sleep 300 &
    publish "$1" "$TMPDIR"
    if [ "$2" = wait ]; then
      wait
    fi
    printf '{}'
    ;;
  sleep-tree)
    # Runs until killed, with one child. Pids go to the file $1.
    sleep 300 &
    publish "$1" "$$ $!"
    wait
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
