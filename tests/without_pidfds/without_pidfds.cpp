// Runs a program where the system refuses pidfds, as a kernel before 5.3 does, or a
// container whose system-call filter predates them: pidfd_open, pidfd_send_signal and
// pidfd_getfd fail with ENOSYS for it and for everything it starts.
//   qob_without_pidfds <program> [arguments...]
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qob_without_pidfds <program> [arguments...]\n");
    return 2;
  }
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) {
    std::fprintf(stderr, "qob_without_pidfds: seccomp_init failed\n");
    return 1;
  }
  int rc = 0;
  for (int call : {SCMP_SYS(pidfd_open), SCMP_SYS(pidfd_send_signal), SCMP_SYS(pidfd_getfd)}) {
    if (rc == 0) rc = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), call, 0);
  }
  if (rc == 0) rc = ::seccomp_load(filter);
  ::seccomp_release(filter);
  if (rc != 0) {
    std::fprintf(stderr, "qob_without_pidfds: the filter could not be loaded: %s\n", std::strerror(-rc));
    return 1;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "qob_without_pidfds: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
