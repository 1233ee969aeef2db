#include "collection/packaged_runtime.hpp"

#include <atomic>
#include <system_error>

namespace qob::collection {

namespace {

// Published once and never freed or changed: readers take no lock and see either
// nothing or the whole path.
std::atomic<const std::filesystem::path*> registered_runtime{nullptr};

const std::filesystem::path* runtime_dir() { return registered_runtime.load(std::memory_order_acquire); }

}  // namespace

void register_runtime_dir(std::filesystem::path resource_dir) {
  auto* candidate = new std::filesystem::path(std::move(resource_dir) / "runtime");
  const std::filesystem::path* expected = nullptr;
  if (!registered_runtime.compare_exchange_strong(expected, candidate, std::memory_order_acq_rel)) {
    delete candidate;  // a second registration changes nothing
  }
}

std::filesystem::path development_root() {
  // This file sits at <source root>/src/collection/; the build compiles it by its
  // absolute path, so the source root is fixed when the program is built.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

std::filesystem::path runtime_root() {
  if (const auto* dir = runtime_dir()) return *dir;
  return development_root();
}

std::filesystem::path helper_script_path() { return runtime_root() / "browser-helper/index.mjs"; }

process::Command helper_command() {
  process::Command command;
  const auto* dir = runtime_dir();
  if (!dir) {
    command.program = "node";
    return command;
  }
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without the executable's own path, the folder it was found in stands in: the
  // resource folder is that folder. Never a bare name, which PATH would resolve.
  auto folder = !error && executable.is_absolute() ? executable.parent_path() : dir->parent_path();
  command.program = (folder / "qob-node").string();
  // Always, even before the folder exists: a value from the program's own environment
  // must never point the packaged helper at other browser engines.
  command.env.emplace_back("PLAYWRIGHT_BROWSERS_PATH", (*dir / "browsers").string());
  return command;
}

}  // namespace qob::collection
