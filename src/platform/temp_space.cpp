#include "platform/temp_space.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

namespace qob {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "lock";

// A new folder from `parent / prefix` and six random characters (mkdtemp: mode 0700,
// never an existing name).
Result<fs::path> make_unique_folder(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(std::strerror(errno));
  return fs::path(pattern);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes the lock of the folder `folder` without waiting; none when another holds it or
// it is not this user's own lock file.
UniqueFd take_lock(const fs::path& folder, int extra_flags) {
  UniqueFd lock(::open((folder / kLockName).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | extra_flags, 0600));
  if (!lock) return {};
  struct stat about {};
  if (::fstat(lock.get(), &about) != 0 || !S_ISREG(about.st_mode) || about.st_uid != ::geteuid()) return {};
  int rc;
  do {
    rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {};
  return lock;
}

}  // namespace

Result<TempSpace> TempSpace::create(const fs::path& parent, std::string_view prefix) {
  // A start that cleans up meanwhile may take a new folder for an ended program's in
  // the moment between its making and its lock, and remove it: then make another.
  constexpr int kTries = 3;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    auto folder = make_unique_folder(parent, prefix);
    if (!folder) return folder.failure();
    UniqueFd lock = take_lock(*folder, O_CREAT | O_EXCL);
    if (!lock) {
      std::error_code ignored;
      fs::remove_all(*folder, ignored);
      continue;
    }
    struct stat by_path {}, held {};
    if (::stat((*folder / kLockName).c_str(), &by_path) == 0 && ::fstat(lock.get(), &held) == 0 &&
        same_file(by_path, held)) {
      return TempSpace(std::move(*folder), std::move(lock));
    }
  }
  return fail("the temporary folder was taken away as it was made");
}

TempSpace::TempSpace(TempSpace&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())), lock_(std::move(other.lock_)) {}

Result<fs::path> TempSpace::make_folder(std::string_view prefix) const { return make_unique_folder(path_, prefix); }

void TempSpace::remove() noexcept {
  if (path_.empty()) return;
  // Held until the folder is gone, so that no other start takes it for an ended
  // program's meanwhile.
  try {
    // A file being written as the folder goes can leave it not empty the first time.
    constexpr int kTries = 3;
    std::error_code error;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      fs::remove_all(path_, error);
      if (!error) break;
    }
    path_.clear();
  } catch (...) {
    // Out of memory: a later start removes it.
  }
  lock_.reset();
}

fs::path system_temp_dir() {
  std::error_code error;
  auto folder = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : folder;
}

void remove_ended_temp_spaces(const fs::path& parent, std::string_view prefix,
                              const std::function<void(const fs::path&)>& before_removal) noexcept {
  try {
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
      const fs::path folder = it->path();
      if (!folder.filename().string().starts_with(prefix)) continue;
      struct stat about {};
      if (::lstat(folder.c_str(), &about) != 0 || !S_ISDIR(about.st_mode) || about.st_uid != ::geteuid()) continue;
      // Without a lock file it is being made, or was left in that moment: left alone.
      UniqueFd lock = take_lock(folder, 0);
      if (!lock) continue;
      if (before_removal) before_removal(folder);
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } catch (...) {
    // Out of memory: the next start tries again.
  }
}

}  // namespace qob
