/*
 * Opens the link with the desktop's default browser through GIO, and only once job_board_link
 * accepts it.
 */
#include "shell/desktop/link_opener.hpp"

#include <gio/gio.h>

#include "shell/desktop/link_policy.hpp"

namespace qob::desktop {

Result<void> LinkOpener::open(std::string_view url) const {
  auto link = job_board_link(url);
  if (!link) return link.failure();
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(link->c_str(), nullptr, &error)) {
    // GLib's message when it gives one; a null error or message still gives text.
    std::string reason = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("The system could not open the link in the default browser: " + reason);
  }
  return {};
}

}  // namespace qob::desktop
