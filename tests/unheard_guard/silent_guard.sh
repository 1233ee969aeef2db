#!/bin/sh
# Stands in for the helper guard as one that never reports its start (one stopped
# before it could, say): it keeps the report's descriptor open, starts nothing, and
# after 20 s ends unheard. It notes its id in $QOB_TEST_GUARD_PID_FILE when that is
# set, so that a test can see it is gone.
if [ -n "${QOB_TEST_GUARD_PID_FILE:-}" ]; then
  echo $$ >"$QOB_TEST_GUARD_PID_FILE.part" && mv "$QOB_TEST_GUARD_PID_FILE.part" "$QOB_TEST_GUARD_PID_FILE"
fi
exec sleep 20
