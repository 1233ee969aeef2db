#pragma once
// The shell's configuration, fixed at build time, and the context the shell is built
// from: that configuration with the embedded page.
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "shell/desktop/embedded_assets.hpp"

namespace qob::desktop {

struct ShellConfig {
  std::string_view product_name = "QOB Didaviz";
  std::string_view identifier = "com.qob.didaviz";
  std::string_view window_label = "main";
  std::string_view window_title = "QOB Didaviz";
  int window_width = 1280;
  int window_height = 900;
  std::string_view window_url = "index.html";
};

struct ShellContext {
  ShellConfig config;
  std::span<const EmbeddedAsset> assets;
  std::string start_url;  // the window URL resolved under the app's origin
};

// Fails when the window URL names no embedded file.
Result<ShellContext> create_shell_context(std::span<const EmbeddedAsset> assets = embedded_assets());

}  // namespace qob::desktop
