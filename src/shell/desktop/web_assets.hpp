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

// Sent with every response of the scheme. The page's design needs no other origin,
// so it loads and connects only to the program's own; styles set through the CSSOM
// (as the page's components set them) are not style attributes and stay allowed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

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
