#!/bin/sh
# A call the signal fence refuses, and that the test does not take off the count, fails
# the test program at its end with the fence's message; the line the fence wrote when it
# refused names the call.
#   check_unexpected_refusal.sh <qob_signal_fence_tests>
set -u
test_name=SignalFenceVerdict.DISABLED_ARefusalLeftOnTheCountFailsTheProgram
output=$("$1" --gtest_also_run_disabled_tests --gtest_filter="$test_name" 2>&1)
status=$?
printf '%s\n' "$output"
holds() { printf '%s\n' "$output" | grep -qF -- "$1"; }
if holds "signal fence: refused calls cannot be reported"; then
  echo "SKIPPED: refused calls are not counted on this system"
  exit 77
fi
fail() {
  echo "FAIL: $1"
  exit 1
}
[ "$status" -ne 0 ] || fail "the program passed"
holds "[       OK ] $test_name" || fail "the refused call did not answer -1 with EPERM"
holds "signal fence: refused kill(0, 0) from thread" || fail "no line names the refused call"
holds "the signal fence refused 1 call(s)" || fail "the program's end does not name the refusal"
echo "PASS: an unexpected refusal fails the program"
