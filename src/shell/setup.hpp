#pragma once
// The setup hook: runs once on the event-loop thread before any command is served,
// in the desktop program and in the command driver alike.
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "app/app.hpp"

namespace qob::shell {

// Fails only when the start must stop; maintenance problems are reported on
// standard error and the start goes on.
Result<void> setup_app(app::App& app);

// How a failed setup hook is reported before the application stops.
std::string setup_failure_report(std::string_view error);

}  // namespace qob::shell
