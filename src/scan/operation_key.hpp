#pragma once
// Operation keys name one scan or Cover Letter operation, locally and at the
// service, where they are the idempotency key.
#include <string>

namespace qob::scan {

// A new random (version 4) UUID from the operating system's random source, as 36
// characters of hyphenated lower-case text.
std::string new_operation_key();

}  // namespace qob::scan
