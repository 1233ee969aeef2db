#pragma once
// What a command body gives back: the reply value, or one message string for the page.
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace qob::shell {

using CommandResult = Result<json::Ordered>;

// The answer of a command whose body this build does not have yet.
inline CommandResult not_built(std::string_view command) {
  return fail("QOB cannot run " + std::string(command) + " in this build yet.");
}

}  // namespace qob::shell
