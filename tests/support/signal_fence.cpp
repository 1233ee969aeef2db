#include "signal_fence.hpp"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

// Read by ThreadSanitizer, where the tests are built with it, before anything runs.
// The fence's supervisor is a thread in every test program, and by default the
// sanitizer kills a forked child that starts a thread of its own; the tests fork
// programs that run helpers on threads, as the product does.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace qob::testing {

namespace {

// Newer (Linux 6.9) than the system headers this may be built with. The filter looks at a
// call before the kernel checks its flags, so it is refused on a kernel that does not
// know the flag too.
constexpr std::uint32_t kPidfdSignalProcessGroup = 4;

std::atomic<int> refused{0};
bool counted_here = false;
bool set_up = false;

// The supervisor's, made before it starts and never freed: it answers calls made in forked
// children too, and must not wait for a lock such a call might hold, nor lose its
// buffers while the program exits.
std::atomic<int> listener{-1};
std::atomic<bool> supervising{false};
seccomp_notif* request = nullptr;
seccomp_notif_resp* response = nullptr;
std::size_t request_size = 0;
std::size_t response_size = 0;

// The kernel reads a signal's target as a 32-bit int and ignores the upper half of the
// register. libseccomp's own 32-bit comparison (SCMP_A0_32) still wants that half zero,
// so a -1 passed sign-extended, as syscall(2) given a long passes it, would get through.
scmp_arg_cmp low_half_is(unsigned int arg, std::uint32_t value) {
  return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, 0xFFFFFFFFU, value};
}

// kill() of every process (-1), of the caller's group (0) or of the group the test
// program runs in by its id (killpg is kill of minus the group), and a pidfd's signal to
// a whole group: `action` for each.
int load(std::uint32_t action, int& listener_fd) {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return -ENOMEM;
  // Threads already running (a library's, or a test's started at static initialisation)
  // are fenced too. With a listener, libseccomp asks for TSYNC_ESRCH (Linux 5.7) as well.
  int rc = ::seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
  const pid_t group = ::getpgrp();
  std::uint32_t targets[] = {0, static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-group)};
  // A group id of 0 (its leader outside this pid namespace) cannot be named from here; one
  // of 1 is -1 already.
  for (std::size_t i = 0; i < (group > 1 ? 3 : 2); ++i) {
    if (rc == 0) rc = ::seccomp_rule_add(filter, action, SCMP_SYS(kill), 1, low_half_is(0, targets[i]));
  }
  if (rc == 0) {
    rc = ::seccomp_rule_add(filter, action, SCMP_SYS(pidfd_send_signal), 1,
                            scmp_arg_cmp{3, SCMP_CMP_MASKED_EQ, kPidfdSignalProcessGroup, kPidfdSignalProcessGroup});
  }
  if (rc == 0) rc = ::seccomp_load(filter);
  listener_fd = rc == 0 && action == SCMP_ACT_NOTIFY ? ::seccomp_notify_fd(filter) : -1;
  ::seccomp_release(filter);
  return rc;
}

// Answers each refused call with -1 and EPERM, counted and named on standard error. No
// allocation: the caller may be a forked child that holds a lock of the C library's copy.
void* supervise(void*) {
  supervising = true;
  for (;;) {
    std::memset(request, 0, request_size);
    if (::seccomp_notify_receive(listener, request) != 0) {
      // Interrupted, or the caller went before its call was taken.
      if (errno == EINTR || errno == ENOENT) continue;
      const int error = errno;
      char line[160];
      const int n = std::snprintf(line, sizeof line,
                                  "signal fence: refused calls are no longer answered (%s); from now on they fail "
                                  "with ENOSYS and are not counted\n",
                                  ::strerrorname_np(error));
      (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(std::max(n, 0)));
      // Without a listener the kernel fails the calls itself instead of holding them.
      ::close(listener.exchange(-1));
      return nullptr;
    }
    const seccomp_data& call = request->data;
    const auto pid = static_cast<int>(request->pid);
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
    char name[32] = "?";
    if (const int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
      const ssize_t n = ::read(fd, name, sizeof name - 1);
      name[n > 0 ? n - (name[n - 1] == '\n' ? 1 : 0) : 0] = '\0';
      ::close(fd);
    }
    const int first = static_cast<int>(static_cast<std::uint32_t>(call.args[0]));
    const int second = static_cast<int>(static_cast<std::uint32_t>(call.args[1]));
    char line[256];
    const int n = call.nr == SYS_kill
                      ? std::snprintf(line, sizeof line,
                                      "signal fence: refused kill(%d, %d) from thread %d (%s): it would signal %s\n",
                                      first, second, pid, name,
                                      first == -1 ? "every process" : "the whole process group the test program runs in")
                      : std::snprintf(line, sizeof line,
                                      "signal fence: refused pidfd_send_signal(%d, %d, ..., %#llx) from thread %d (%s): "
                                      "it would signal a whole process group\n",
                                      first, second, static_cast<unsigned long long>(call.args[3]), pid, name);
    // Counted before the caller has its answer, so that it finds the count grown when its
    // call returns.
    refused.fetch_add(1);
    (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(std::max(n, 0)));
    std::memset(response, 0, response_size);
    response->id = request->id;
    response->error = -EPERM;
    // Fails only where the caller has gone meanwhile.
    ::seccomp_notify_respond(listener, response);
  }
}

// A forked child holds a copy of the listener. Were the test program to end first, that
// copy would keep the child's refused calls waiting for an answer that never comes;
// without it, they fail (ENOSYS).
void close_listener_in_child() {
  if (const int fd = listener.exchange(-1); fd >= 0) ::close(fd);
}

bool start_supervisor(int fd) {
  listener = fd;
  seccomp_notif_sizes sizes{};
  if (fd < 0 || ::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return false;
  request_size = sizes.seccomp_notif;
  response_size = sizes.seccomp_notif_resp;
  if (::seccomp_notify_alloc(&request, &response) != 0) return false;
  if (::pthread_atfork(nullptr, nullptr, &close_listener_in_child) != 0) return false;
  // The supervisor takes no signal meant for the test program: it blocks them all, and
  // lives until the program exits.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attributes, &supervise, nullptr);
  ::pthread_attr_destroy(&attributes);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Not before the thread has started: while it starts, the C library and a sanitizer's
  // runtime take locks of theirs, and a test that forked then would leave its child
  // with those locks held for good. At most five seconds.
  for (int look = 0; rc == 0 && look < 5000 && !supervising; ++look) ::usleep(1000);
  return rc == 0 && supervising;
}

class SignalFence final : public ::testing::Environment {
 public:
  void SetUp() override {
    // --gtest_repeat sets the environments up again; the filter, once loaded, stays.
    if (set_up) return;
    set_up = true;
    // API level 6: user notification, and a listener beside TSYNC (Linux 5.7). Only one
    // listener may be in force for a process (a test program run below another's fence
    // finds that one's): then, and on an older system, the calls are refused by the filter
    // alone, uncounted.
    if (::seccomp_api_get() >= 6) {
      int fd = -1;
      if (load(SCMP_ACT_NOTIFY, fd) == 0) {
        counted_here = start_supervisor(fd);
        ASSERT_TRUE(counted_here) << "the signal fence could not start to answer refused calls: "
                                  << std::strerror(errno) << "; they fail with ENOSYS and are not counted";
        return;
      }
    }
    int unused = -1;
    const int rc = load(SCMP_ACT_ERRNO(EPERM), unused);
    ASSERT_EQ(rc, 0) << "the signal fence could not be set up: " << std::strerror(-rc);
    std::fputs("signal fence: refused calls cannot be reported to this test program here: they are refused but not "
               "counted\n",
               stderr);
  }

  void TearDown() override {
    const int count = take_refused_signals();
    EXPECT_EQ(count, 0) << "the signal fence refused " << count
                        << " call(s) that would have signalled every process or the whole process group the test "
                           "program runs in (CTest's and every test's beside it); each is named above on a line "
                           "starting \"signal fence: refused\"";
  }
};

[[maybe_unused]] const ::testing::Environment* const kFence = ::testing::AddGlobalTestEnvironment(new SignalFence);

}  // namespace

int refused_signals() { return refused.load(); }

int take_refused_signals() { return refused.exchange(0); }

bool refusals_counted_here() { return counted_here; }

}  // namespace qob::testing
