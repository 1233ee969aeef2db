/*
 * Reads the diagnostics switch from the environment and writes whole lines to standard error.
 */
#include "platform/diagnostics.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qob::diagnostics {

bool enabled() {
  const char* value = std::getenv(std::string(kVariable).c_str());
  return value != nullptr && std::string_view(value) == "1";
}

void write_line(std::string_view line) {
  // Line and newline go out in one buffer through one fwrite.
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

void report_caught(std::string_view where, const std::exception_ptr& caught) {
  if (!enabled() || !caught) return;
  std::string what = "unknown exception";
  // Rethrowing is how what() is reached; an exception that is no std::exception keeps the default
  // text.
  try {
    std::rethrow_exception(caught);
  } catch (const std::exception& error) {
    what = error.what();
  } catch (...) {
  }
  write_line("qob_diagnostics " + std::string(where) + ": " + what);
}

}  // namespace qob::diagnostics
