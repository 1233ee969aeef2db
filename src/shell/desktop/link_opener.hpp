#pragma once
// Opens job-board pages in the system's default browser, never through a shell.
#include <string_view>

#include "platform/result.hpp"

namespace qob::desktop {

class LinkOpener {
 public:
  // Checks the URL against the job board's patterns, then asks the desktop to open
  // it; a refusal or a failure to launch is the text the page shows.
  Result<void> open(std::string_view url) const;
};

}  // namespace qob::desktop
