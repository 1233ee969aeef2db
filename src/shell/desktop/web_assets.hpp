#pragma once
// Serving the embedded page under the program's own URL scheme. Only the exact paths
// of the embedded files exist; everything else is not found, and nothing is ever
// read from the file system.
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "shell/desktop/embedded_assets.hpp"

namespace qob::desktop {

inline constexpr std::string_view kAppScheme = "qob";
// Every page URL begins with this; the window shows kAppOrigin + "/index.html".
inline constexpr std::string_view kAppOrigin = "qob://app";

// The asset at `path` ("/index.html"), or nullptr.
const EmbeddedAsset* find_asset(std::string_view path, std::span<const EmbeddedAsset> assets = embedded_assets());

// The asset a request URL names: kAppOrigin, then the path; a query or fragment is
// ignored; no percent-decoding or dot-segment resolution, so only exact paths match.
const EmbeddedAsset* asset_for_url(std::string_view url, std::span<const EmbeddedAsset> assets = embedded_assets());

// True when `url` belongs to the page (kAppOrigin followed by "/").
bool is_app_url(std::string_view url);

// The decoded content of an asset.
Result<std::string> decode_asset(const EmbeddedAsset& asset);

}  // namespace qob::desktop
