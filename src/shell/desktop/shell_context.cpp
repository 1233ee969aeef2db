/*
 * Builds the shell context from the default configuration and the embedded files, refusing it
 * unless some asset serves the window URL.
 */
#include "shell/desktop/shell_context.hpp"

#include "shell/desktop/web_assets.hpp"

namespace qob::desktop {

Result<ShellContext> create_shell_context(std::span<const EmbeddedAsset> assets) {
  ShellContext context{ShellConfig{}, assets, {}};
  // With the defaults: kAppOrigin followed by "/index.html".
  context.start_url = std::string(kAppOrigin) + "/" + std::string(context.config.window_url);
  if (asset_for_url(context.start_url, assets) == nullptr) {
    return fail("the window URL " + std::string(context.config.window_url) + " is not among the embedded files");
  }
  return context;
}

}  // namespace qob::desktop
