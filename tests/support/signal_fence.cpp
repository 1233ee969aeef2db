#include "signal_fence.hpp"

#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

namespace qob::testing {

namespace {

// In memory shared with every process the test program forks (and that does not exec),
// so that a refusal in a forked program counts too.
std::atomic<int>* refused = nullptr;
static_assert(std::atomic<int>::is_always_lock_free, "counted across processes only when lock-free");

void on_refused(int, siginfo_t*, void*) {
  if (refused != nullptr) refused->fetch_add(1);
  static constexpr char kMessage[] =
      "signal fence: refused a kill() with the id -1 (every process) or 0 (the whole process group)\n";
  ssize_t written = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  (void)written;
}

class SignalFence final : public ::testing::Environment {
 public:
  void SetUp() override {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED) << std::strerror(errno);
    refused = new (shared) std::atomic<int>(0);
    struct sigaction action {};
    action.sa_sigaction = &on_refused;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ASSERT_EQ(::sigaction(SIGSYS, &action, nullptr), 0) << std::strerror(errno);
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    ASSERT_NE(filter, nullptr);
    int rc = 0;
    // The id is an int: only its low 32 bits count, whatever the rest of the register.
    for (std::uint32_t id : {0U, static_cast<std::uint32_t>(-1)}) {
      if (rc == 0) rc = ::seccomp_rule_add(filter, SCMP_ACT_TRAP, SCMP_SYS(kill), 1, SCMP_A0_32(SCMP_CMP_EQ, id));
    }
    if (rc == 0) rc = ::seccomp_load(filter);
    ::seccomp_release(filter);
    ASSERT_EQ(rc, 0) << "the signal fence could not be set up: " << std::strerror(-rc);
  }
  void TearDown() override {
    EXPECT_EQ(refused_signals(), 0) << "a kill() of every process or of a whole process group was attempted";
  }
};

[[maybe_unused]] const ::testing::Environment* const kFence = ::testing::AddGlobalTestEnvironment(new SignalFence);

}  // namespace

int refused_signals() { return refused != nullptr ? refused->load() : 0; }

}  // namespace qob::testing
