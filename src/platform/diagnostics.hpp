#pragma once
// The diagnostics switch and its lines on standard error. QOB_SCAN_DIAGNOSTICS set to
// exactly "1" turns them on; it is read at every use, so it can be switched on while a
// run goes on. A line is written whole and flushed at once, so lines from threads do
// not interleave within a line.
#include <exception>
#include <string_view>

namespace qob::diagnostics {

inline constexpr std::string_view kVariable = "QOB_SCAN_DIAGNOSTICS";

bool enabled();

// Writes `line` and a line end to standard error, whether or not diagnostics are on.
void write_line(std::string_view line);

// For a thread body that caught `caught`: when diagnostics are on, writes
// "qob_diagnostics {where}: {what}" with the exception's own text ("unknown exception"
// for one that is no std::exception), so an abnormal end leaves something to debug.
void report_caught(std::string_view where, const std::exception_ptr& caught);

}  // namespace qob::diagnostics
