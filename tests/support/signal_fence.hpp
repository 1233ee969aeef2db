#pragma once
// Every test program runs behind this fence: a kill() whose id reaches every process
// (-1) or the caller's whole process group (0) is refused by the system before anything
// is sent (a seccomp filter), noted on standard error and counted, and the test
// program fails at its end, a refusal in a process it forked included. The filter holds
// for every process the tests start; one that runs another program dies of the refusal
// (SIGSYS) instead.
namespace qob::testing {

// How many such signals this test program has been refused so far.
int refused_signals();

}  // namespace qob::testing
