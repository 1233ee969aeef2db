// The diagnostics switch: lines only for the exact value "1", and a caught
// exception's own text kept for whoever debugs an abnormal end.
#include "platform/diagnostics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/api_test_support.hpp"

namespace qob::diagnostics {
namespace {

// Gives an exception_ptr to a std::exception with its own text; thrown_int gives one to a type
// that has no what().
std::exception_ptr thrown_error() {
  try {
    throw std::runtime_error("disk I/O error in the worker");
  } catch (...) {
    return std::current_exception();
  }
}

std::exception_ptr thrown_int() {
  try {
    throw 7;
  } catch (...) {
    return std::current_exception();
  }
}

// Only the exact value "1" switches output on. When on, a line reads "qob_diagnostics <where>: "
// plus what() for a std::exception, or "unknown exception" for any other type. A null
// exception_ptr writes nothing.
TEST(Diagnostics, ACaughtExceptionIsWrittenWithItsTextOnlyWhenSwitchedOn) {
  struct Case {
    std::optional<std::string> value;
    std::exception_ptr caught;
    std::string written;
  };
  const Case cases[] = {
      {"1", thrown_error(), "qob_diagnostics scan worker: disk I/O error in the worker\n"},
      {"1", thrown_int(), "qob_diagnostics scan worker: unknown exception\n"},
      {"1", nullptr, ""},
      {std::nullopt, thrown_error(), ""},
      {"true", thrown_error(), ""},
      {"01", thrown_error(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Each case sets QOB_SCAN_DIAGNOSTICS through ScopedEnv, and nullopt means the variable is
    // unset.
    testing::ScopedEnv env("QOB_SCAN_DIAGNOSTICS", c.value);
    EXPECT_EQ(enabled(), c.value == "1");
    ::testing::internal::CaptureStderr();
    report_caught("scan worker", c.caught);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.written);
  }
}

}  // namespace
}  // namespace qob::diagnostics
