#pragma once
// QOB_ASSERT(condition) states an assumption the code relies on and no caller can
// break without a bug of ours: a finished worker is still in the thread map, a count
// matches what it counts. The test and sanitizer builds check it (CMake option
// QOB_ASSERTS, which defines QOB_CHECK_ASSERTS): a false condition prints itself with
// its file and line on standard error and aborts, so the test that reached it fails
// where the assumption broke instead of somewhere later. In the product it compiles to
// nothing and the condition is not evaluated, so a condition must have no effect the
// code needs.
//
// Never for what input, the store or the service may do: those get a clear error.

#if defined(QOB_CHECK_ASSERTS)
#include <cstdio>
#include <cstdlib>

namespace qob::detail {

[[noreturn]] inline void assert_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: assumption failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qob::detail

#define QOB_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::qob::detail::assert_failed(#condition, __FILE__, __LINE__))
#else
#define QOB_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#endif
