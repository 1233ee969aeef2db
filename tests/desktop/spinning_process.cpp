// Loaded into the program by the window exit test (LD_PRELOAD), it turns the process
// whose command name QOB_TEST_SPINNING holds into one that spins: from SIGUSR2 on it
// burns a core and never ends by itself, not even when it begins to exit. Every other
// process it is loaded into is left as it is.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t asked = 0;

volatile unsigned long turns = 0;

[[noreturn]] void spin() {
  for (;;) turns = turns + 1;
}

void on_request(int) {
  asked = 1;
  spin();
}

// The signal may have reached a thread other than the main one, which then goes on to
// exit when the program closes its connection.
void on_exit() {
  if (asked) spin();
}

bool is_named(const char* wanted) {
  char name[32] = {};
  std::FILE* comm = std::fopen("/proc/self/comm", "re");
  if (comm == nullptr) return false;
  const bool read = std::fgets(name, sizeof name, comm) != nullptr;
  std::fclose(comm);
  name[std::strcspn(name, "\n")] = '\0';
  return read && std::strcmp(name, wanted) == 0;
}

__attribute__((constructor)) void arm() {
  const char* wanted = std::getenv("QOB_TEST_SPINNING");
  if (wanted == nullptr || !is_named(wanted)) return;
  struct sigaction action {};
  action.sa_handler = &on_request;
  sigaction(SIGUSR2, &action, nullptr);
  std::atexit(&on_exit);
}

}  // namespace
