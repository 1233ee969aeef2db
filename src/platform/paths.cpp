/*
 * Works out the program's data folder from the environment and its resource folder from the
 * executable's link in /proc. Each gives none rather than an empty or relative path.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace qob {

std::optional<std::filesystem::path> app_data_dir() {
  // An unset, empty or relative XDG_DATA_HOME falls through to HOME instead of failing.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    std::filesystem::path base(xdg);
    if (base.is_absolute()) return base / kAppIdentifier;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::filesystem::path base(home);
  if (!base.is_absolute()) return std::nullopt;
  return base / ".local" / "share" / kAppIdentifier;
}

std::optional<std::filesystem::path> resource_dir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace qob
