#pragma once
// A folder of this running program's own (in the system's temporary folder, or the
// user's runtime folder), for the files of the programs it starts (a browser's
// profile, its driver's downloads) or a note of what they leave elsewhere: they go
// with the folder however those programs end. What a program killed outright left is
// found by a later start and removed; the folder of a program that still runs is never
// touched.
//
// Each folder holds a file "lock" that its program keeps locked (flock) for as long
// as the folder is its own. The system lets go of the lock however the program ends,
// so a folder whose lock can be taken is one whose program has ended.
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace qob {

class TempSpace {
 public:
  // A new folder "<prefix>XXXXXX" in `parent`, readable by this user only, and locked.
  static Result<TempSpace> create(const std::filesystem::path& parent, std::string_view prefix);

  TempSpace(TempSpace&& other) noexcept;
  TempSpace& operator=(TempSpace&&) = delete;
  TempSpace(const TempSpace&) = delete;
  TempSpace& operator=(const TempSpace&) = delete;
  ~TempSpace() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // A new, empty folder "<prefix>XXXXXX" inside, readable by this user only.
  Result<std::filesystem::path> make_folder(std::string_view prefix) const;
  // Removes the folder with everything in it. Never fails: what cannot be removed now
  // (a file still being written) is removed by a later start.
  void remove() noexcept;

 private:
  TempSpace(std::filesystem::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  UniqueFd lock_;
};

// The system's temporary folder: TMPDIR when it names a folder, else /tmp.
std::filesystem::path system_temp_dir();

// Removes every folder "<prefix>…" in `parent` that is this user's and whose program
// has ended, each after `before_removal` has seen it (and what it notes). Never fails.
void remove_ended_temp_spaces(const std::filesystem::path& parent, std::string_view prefix,
                              const std::function<void(const std::filesystem::path&)>& before_removal = {}) noexcept;

}  // namespace qob
