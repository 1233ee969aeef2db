#include "shell/desktop/link_policy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qob::desktop {
namespace {

TEST(LinkPolicy, OpensOnlyHttpsPagesOfTheThreeJobBoardHosts) {
  struct Allowed {
    std::string url;
    std::string opened;
  };
  // The parsed form can differ from the input: "a b/.." is dropped as a dot segment, and the
  // backslash becomes a slash, leaving "@evil.example" in the path.
  const Allowed allowed[] = {
      {"https://au.seek.com/", "https://au.seek.com/"},
      {"https://seek.com.au/job/81234567", "https://seek.com.au/job/81234567"},
      {"https://www.seek.com.au/data-jobs/in-All-Sydney-NSW?page=2#x",
       "https://www.seek.com.au/data-jobs/in-All-Sydney-NSW?page=2#x"},
      // What is opened is the parsed URL, not the raw text.
      {"https://www.seek.com.au/a b/../c", "https://www.seek.com.au/c"},
      {"https://seek.com.au/\\@evil.example/", "https://seek.com.au//@evil.example/"},
  };
  for (const Allowed& c : allowed) {
    auto link = job_board_link(c.url);
    ASSERT_TRUE(link) << c.url;
    EXPECT_EQ(*link, c.opened) << c.url;
  }

  // The refusals show that scheme and host match only in lower case, and that any port (even 443),
  // any user part, a missing "/" path or a stray leading space or raw 0xFF byte is refused.
  const std::string refused[] = {
      "",
      "https://au.seek.com",
      "http://au.seek.com/",
      "HTTPS://au.seek.com/",
      "https://AU.SEEK.COM/",
      "https://au.seek.com:443/",
      "https://au.seek.com:8443/",
      "https://user@au.seek.com/",
      "https://au.seek.com@evil.example/",
      "https://au.seek.com.evil.example/",
      "https://seek.com/",
      "https://m.seek.com.au/",
      "https://evil.example/https://au.seek.com/",
      " https://au.seek.com/",
      "javascript:alert(1)//https://au.seek.com/",
      "file:///etc/passwd",
      "https://au.seek.com/\xFF",
  };
  for (const std::string& url : refused) {
    auto link = job_board_link(url);
    ASSERT_FALSE(link) << url;
    EXPECT_EQ(link.error(), kLinkRefused);
  }
}

}  // namespace
}  // namespace qob::desktop
