#pragma once
// Which URLs the page may open in the system's browser: "https://" followed by one of
// the job board's hosts and "/", and nothing else.
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qob::desktop {

// The refusal the page shows for any other URL.
extern const std::string_view kLinkRefused;

// The URL to hand to the system (as the URL parser serialises it), or kLinkRefused.
// The text must begin with the exact bytes "https://<host>/" and parse as a URL with
// that scheme and host, no port and no credentials.
Result<std::string> job_board_link(std::string_view url);

}  // namespace qob::desktop
