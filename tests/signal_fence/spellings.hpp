#pragma once
// The ways a call can reach every process or the caller's whole process group, and calls
// beside them that reach only the caller. Each is made with the null signal, so that
// nothing is sent even where the fence fails. Shared by the fence's tests
// and the program they run (fence_spell.cpp), which makes one of them when asked.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace qob::fence_test {

// Newer (Linux 6.9) than the system headers this may be built with.
inline constexpr unsigned int kPidfdSignalProcessGroup = 4;

// What a call answered.
struct Answer {
  long value = 0;
  int error = 0;  // errno, where value is -1
  // Why the call cannot be made on this system at all; the case is then skipped.
  const char* unavailable = nullptr;
};

inline Answer answer_of(long value) { return {value, value == -1 ? errno : 0}; }

// Makes a call that names the caller's process group by its id. Where the group's leader
// is outside the caller's pid namespace, the group has no id there (getpgrp() is 0).
inline Answer naming_own_group(Answer (*make)(pid_t group)) {
  const pid_t group = ::getpgrp();
  if (group <= 0) return {.unavailable = "the process group this runs in has no id in this pid namespace"};
  return make(group);
}

inline Answer pidfd_signal_self(unsigned int flags) {
  const long pidfd = ::syscall(SYS_pidfd_open, ::getpid(), 0U);
  if (pidfd < 0) return {.unavailable = "this system refuses pidfds (pidfd_open failed)"};
  const Answer answer = answer_of(::syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), 0, nullptr, flags));
  ::close(static_cast<int>(pidfd));
  return answer;
}

struct Spelling {
  std::string_view name;
  // Whether the fence must refuse it (-1, EPERM) or let it through (0).
  bool refused;
  Answer (*make)();
};

inline constexpr std::array kSpellings{
    Spelling{"kill_0", true, [] { return answer_of(::kill(0, 0)); }},
    Spelling{"kill_minus_1", true, [] { return answer_of(::kill(-1, 0)); }},
    Spelling{"kill_minus_own_group", true,
             [] { return naming_own_group([](pid_t group) { return answer_of(::kill(-group, 0)); }); }},
    Spelling{"killpg_own_group", true,
             [] { return naming_own_group([](pid_t group) { return answer_of(::killpg(group, 0)); }); }},
    Spelling{"killpg_0", true, [] { return answer_of(::killpg(0, 0)); }},
    // As a long, sign-extended: the kernel reads only the lower half of the register.
    Spelling{"syscall_kill_minus_1_as_long", true, [] { return answer_of(::syscall(SYS_kill, -1L, 0L)); }},
    Spelling{"syscall_kill_minus_own_group_as_long", true,
             [] {
               return naming_own_group(
                   [](pid_t group) { return answer_of(::syscall(SYS_kill, -static_cast<long>(group), 0L)); });
             }},
    Spelling{"syscall_kill_0_with_upper_half_set", true,
             [] { return answer_of(::syscall(SYS_kill, static_cast<long>(~std::uint64_t{0} << 32), 0L)); }},
    Spelling{"pidfd_send_signal_process_group", true, [] { return pidfd_signal_self(kPidfdSignalProcessGroup); }},
    Spelling{"kill_self", false, [] { return answer_of(::kill(::getpid(), 0)); }},
    Spelling{"pidfd_send_signal_self", false, [] { return pidfd_signal_self(0); }},
};

inline const Spelling* spelling_named(std::string_view name) {
  for (const Spelling& spelling : kSpellings) {
    if (spelling.name == name) return &spelling;
  }
  return nullptr;
}

}  // namespace qob::fence_test
