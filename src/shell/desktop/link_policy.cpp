#include "shell/desktop/link_policy.hpp"

#include "collection/job_board_hosts.hpp"
#include "platform/url.hpp"

namespace qob::desktop {

const std::string_view kLinkRefused =
    "QOB only opens SEEK pages: the link must begin with https://au.seek.com/, https://seek.com.au/ or "
    "https://www.seek.com.au/.";

Result<std::string> job_board_link(std::string_view text) {
  for (std::string_view host : collection::kJobBoardHosts) {
    std::string prefix = "https://" + std::string(host) + "/";
    if (!text.starts_with(prefix)) continue;
    auto parsed = url::Url::parse(text);
    // The text has already matched a prefix, so a failed parse or check refuses it at once.
    if (!parsed) break;
    const url::Url& link = *parsed;
    if (link.scheme() != "https" || link.host_value().kind != url::Host::Kind::domain ||
        link.host_value().domain != host || link.port() || link.has_credentials()) {
      break;
    }
    // The parser's serialised form, not the text as given.
    return link.href();
  }
  return fail(std::string(kLinkRefused));
}

}  // namespace qob::desktop
