#pragma once
// Where the browser helper comes from. An installed program brings its own Node.js
// (`qob-node` beside the executable) and a runtime folder below its resource folder
// with the helper script, its packages and the browser engines; the setup hook
// registers that folder once. Until then (tests, development) the helper runs from
// the source tree with whatever `node` the PATH provides.
#include <filesystem>

#include "platform/process.hpp"

namespace qob::collection {

// Records resource_dir/"runtime" for the rest of the process. Only the first call
// counts; later ones are ignored. Never fails.
void register_runtime_dir(std::filesystem::path resource_dir);

// The registered runtime folder, or the development root when none is registered.
std::filesystem::path runtime_root();

// The source tree the program was built from (fixed at build time).
std::filesystem::path development_root();

// runtime_root()/"browser-helper/index.mjs", the first argument of every helper run.
std::filesystem::path helper_script_path();

// The program that runs the helper and what it adds to the environment, without
// arguments: "node" from the PATH during development; in the packaged setting
// `qob-node` beside the running executable, with PLAYWRIGHT_BROWSERS_PATH always set
// to the runtime's browsers folder (replacing any inherited value).
process::Command helper_command();

}  // namespace qob::collection
