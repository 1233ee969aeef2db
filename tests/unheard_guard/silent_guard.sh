#!/bin/sh
# Stands in for the helper guard as one whose start the program never hears of, or
# hears of only as a failure while the guard does not end. By $QOB_TEST_GUARD_MODE:
# - unset: it never reports (one stopped before it could, say): it keeps the report's
#   descriptor (3) open, starts nothing, and after 20 s ends unheard;
# - "failed-then-stopped": it reports a failed start (ENOENT), and is stopped before
#   it can exit (for 20 s at most);
# - "failed-then-lingers": it closes the report's descriptor without a word and runs
#   on for 20 s.
# It notes its id in $QOB_TEST_GUARD_PID_FILE when that is set, so that a test can see
# it is gone.
if [ -n "${QOB_TEST_GUARD_PID_FILE:-}" ]; then
  echo $$ >"$QOB_TEST_GUARD_PID_FILE.part" && mv "$QOB_TEST_GUARD_PID_FILE.part" "$QOB_TEST_GUARD_PID_FILE"
fi
case "${QOB_TEST_GUARD_MODE:-}" in
  failed-then-stopped)
    # Stopped for 20 s at most, should the program die before it ends the stand-in: a
    # watchdog in its process group, which goes with it, lets it go on then, while it
    # is still the watchdog's parent.
    perl -e 'sleep 20; kill "CONT", $ARGV[0] if getppid() == $ARGV[0]' $$ &
    printf '\002\000\000\000' >&3
    exec 3>&-
    kill -STOP $$
    ;;
  failed-then-lingers) exec 3>&- ;;
esac
exec sleep 20
