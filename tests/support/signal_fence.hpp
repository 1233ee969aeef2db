#pragma once
// Every GoogleTest program runs behind this fence. A call that would signal every
// process, or the whole process group the test program runs in (which CTest shares with
// itself and with every test running beside it), is refused before anything is sent,
// however it is spelled: kill() and killpg() with 0, -1 or minus that group, and
// pidfd_send_signal() with PIDFD_SIGNAL_PROCESS_GROUP. The call answers -1 with errno
// EPERM, a line on standard error names it and the process that made it, and the test
// program fails at its end.
// The fence (a seccomp filter) holds for every thread of the test program, those started
// before it too, and for every process below it, forked or running another program: their
// refusals are counted here as well. Where the system cannot report refusals to the test
// program (no seccomp user notification beside TSYNC, before Linux 5.7, or a filter of
// another program's that reports them already), the calls are still refused but not
// counted, and a line on standard error says so.
namespace qob::testing {

// How many calls this test program and the processes below it have been refused so far.
int refused_signals();

// For the fence's own tests only, which make refused calls on purpose: returns how many
// have been refused so far and takes them off the count, so that the end of the program
// judges only what was not meant.
int take_refused_signals();

// For the fence's own tests only: whether refusals are counted in this program.
bool refusals_counted_here();

}  // namespace qob::testing
