#pragma once
// The job board's host names. Every SEEK search and job URL test, and the link
// opener, accepts exactly these three.
#include <array>
#include <string_view>

namespace qob::collection {

inline constexpr std::string_view kSearchHost = "au.seek.com";
inline constexpr std::string_view kBareHost = "seek.com.au";
inline constexpr std::string_view kWwwHost = "www.seek.com.au";

// In this order: search host, bare host, www host.
inline constexpr std::array<std::string_view, 3> kJobBoardHosts{kSearchHost, kBareHost, kWwwHost};

}  // namespace qob::collection
