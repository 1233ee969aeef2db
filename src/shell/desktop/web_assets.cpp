/*
 * Maps app-origin URLs to embedded files by exact path, and expands a file's Brotli bytes into a
 * buffer of its recorded size.
 */
#include "shell/desktop/web_assets.hpp"

#include <brotli/decode.h>

namespace qob::desktop {

const EmbeddedAsset* find_asset(std::string_view path, std::span<const EmbeddedAsset> assets) {
  for (const EmbeddedAsset& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

bool is_app_url(std::string_view url) {
  // The origin must be followed by "/", so the bare origin, or a longer origin that begins with
  // it, is refused.
  return url.size() > kAppOrigin.size() && url.starts_with(kAppOrigin) && url[kAppOrigin.size()] == '/';
}

const EmbeddedAsset* asset_for_url(std::string_view url, std::span<const EmbeddedAsset> assets) {
  if (!is_app_url(url)) return nullptr;
  std::string_view path = url.substr(kAppOrigin.size());
  // Drops query and fragment: "/index.html?x#y" looks up "/index.html".
  path = path.substr(0, path.find_first_of("?#"));
  return find_asset(path, assets);
}

Result<std::string> decode_asset(const EmbeddedAsset& asset) {
  std::string decoded(asset.decoded_size, '\0');
  std::size_t size = decoded.size();
  auto result = BrotliDecoderDecompress(asset.stored_size, asset.data, &size,
                                        reinterpret_cast<std::uint8_t*>(decoded.data()));
  // Output that does not fill the recorded size, or would overflow it, counts as damage.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.decoded_size) {
    return fail("The embedded page file " + std::string(asset.path) + " is damaged.");
  }
  return decoded;
}

}  // namespace qob::desktop
