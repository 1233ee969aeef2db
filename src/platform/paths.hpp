#pragma once
// Where the program keeps its data and finds its resources on Linux.
#include <filesystem>
#include <optional>

namespace qob {

inline constexpr const char* kAppIdentifier = "com.qob.didaviz";

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share, joined with
// the identifier. Creates nothing; none when neither variable gives a usable path.
std::optional<std::filesystem::path> app_data_dir();

// The folder that holds the running executable.
std::optional<std::filesystem::path> resource_dir();

}  // namespace qob
