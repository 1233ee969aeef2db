#pragma once
// For tests that run in a private pid namespace (see CMakeLists.txt): the id the next
// process gets, chosen.
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace qob::testing
