#pragma once
// For tests that run in a private pid namespace (see in_pid_namespace.sh): a process of
// another program's given the id the test chooses.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace qob::testing {

// Makes the next process started in this namespace take `pid`; false when this is not
// a private pid namespace whose ids the test may choose.
inline bool next_pid_will_be(pid_t pid) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  last << pid - 1;
  last.close();
  return static_cast<bool>(last);
}

// The state letter of `pid` in /proc ('S' sleeping, 'T' stopped, 'Z' ended), the
// command name and the parent, read from one /proc/<pid>/stat.
struct Seen {
  char state = '\0';
  std::string name;
  pid_t parent = 0;
};

inline Seen seen(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) return {};
  return {text[close + 2], text.substr(open + 1, close - open - 1), static_cast<pid_t>(std::stoi(text.substr(close + 4)))};
}

// Running or waiting: neither stopped nor ended. A signal takes effect a moment after
// it is sent, so the process is watched for a while (a short one: the judgement is
// never about speed).
inline bool still_runs(pid_t pid) {
  for (int i = 0; i < 20; ++i) {
    const char state = seen(pid).state;
    if (state != 'R' && state != 'S' && state != 'D') return false;
    ::usleep(10'000);
  }
  return true;
}

// Another program's process that took a freed id, and its own child when it has one;
// both held, so that the test can end them however it ends.
struct Stranger {
  Stranger(process::HeldProcess held, std::optional<process::HeldProcess> held_child)
      : process(std::move(held)), child(std::move(held_child)) {}
  Stranger(Stranger&&) noexcept = default;
  ~Stranger() {
    if (child) child->signal(SIGKILL);
    process.signal(SIGKILL);
  }
  process::HeldProcess process;
  std::optional<process::HeldProcess> child;
};

// Starts a process named `name` with the id `pid`, whose parent is the namespace's
// first process (not the test), with a child of its own when asked. None, and a
// failure of the test, when it does not get that id.
inline std::optional<Stranger> start_stranger(pid_t pid, const char* name, bool with_child) {
  int ids[2];
  if (::pipe2(ids, O_CLOEXEC) != 0) return std::nullopt;
  // Through a process of its own that ends at once: the id is chosen there, just
  // before its fork, whatever the test has started before.
  const pid_t starter = ::fork();
  if (starter == 0) {
    ::close(ids[0]);
    if (!next_pid_will_be(pid)) ::_exit(1);
    pid_t found[2] = {::fork(), 0};
    if (found[0] == 0) {
      found[0] = ::getpid();
      if (with_child && (found[1] = ::fork()) == 0) {
        ::prctl(PR_SET_NAME, "stranger-child");
        for (;;) ::pause();
      }
      ::prctl(PR_SET_NAME, name);
      if (::write(ids[1], found, sizeof found) != sizeof found) ::_exit(1);
      for (;;) ::pause();
    }
    ::_exit(found[0] > 0 ? 0 : 1);
  }
  ::close(ids[1]);
  pid_t found[2] = {0, 0};
  const bool told = starter > 0 && ::read(ids[0], found, sizeof found) == sizeof found;
  ::close(ids[0]);
  if (starter > 0) ::waitpid(starter, nullptr, 0);
  if (!told) {
    ADD_FAILURE() << "the stranger did not start: not in a private pid namespace?";
    return std::nullopt;
  }
  // Pausing until killed: its id is its own while it is held here.
  auto held = process::HeldProcess::hold(found[0]);
  auto child = with_child ? process::HeldProcess::hold(found[1]) : std::nullopt;
  if (!held || (with_child && !child)) {
    ADD_FAILURE() << "the stranger could not be held";
    return std::nullopt;
  }
  EXPECT_EQ(found[0], pid) << "the id was not handed to the stranger";
  return Stranger{std::move(*held), std::move(child)};
}

}  // namespace qob::testing
