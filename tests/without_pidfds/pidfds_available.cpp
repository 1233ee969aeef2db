// Exits 0 when this system lets a process hold another by a pidfd (Linux 5.3 and
// later, unless a filter refuses the calls), 1 when it does not: for test scripts that
// check what only pidfds make possible.
#include <sys/syscall.h>
#include <unistd.h>

int main() {
  const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0U);
  if (fd < 0) return 1;
  const bool signals = ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), 0, nullptr, 0U) == 0;
  ::close(static_cast<int>(fd));
  return signals ? 0 : 1;
}
