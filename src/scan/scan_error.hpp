#pragma once
// The error value of the scan service and of the scan payload checks: a code from
// the service's vocabulary or a local one, and whether trying again may help.
#include <string>

namespace qob::scan {

struct ScanError {
  std::string code;
  bool retryable = false;

  friend bool operator==(const ScanError&, const ScanError&) = default;
};

inline ScanError invalid_input() { return {"invalid_input", false}; }
inline ScanError invalid_output() { return {"invalid_output", false}; }

}  // namespace qob::scan
