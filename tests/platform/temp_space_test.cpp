#include "platform/temp_space.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qob {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "qob-space-test-";

// A parent folder of the test's own, so that nothing else's is looked at.
class Parent {
 public:
  Parent() {
    std::string pattern = (fs::temp_directory_path() / "qob-space-parent-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Parent() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(TempSpace, IsThisUsersOwnAndGoesWithEverythingInIt) {
  Parent parent;
  auto space = TempSpace::create(parent.path(), kPrefix);
  ASSERT_TRUE(space) << space.error();
  const fs::path folder = space->path();
  EXPECT_EQ(folder.parent_path(), parent.path());
  EXPECT_TRUE(folder.filename().string().starts_with(kPrefix));
  struct stat about {};
  ASSERT_EQ(::stat(folder.c_str(), &about), 0);
  EXPECT_EQ(about.st_mode & 0777, 0700U);

  auto inner = space->make_folder("inner-");
  ASSERT_TRUE(inner);
  fs::create_directories(*inner / "deep");
  std::ofstream(*inner / "deep" / "file") << "data";
  auto other = TempSpace::create(parent.path(), kPrefix);
  ASSERT_TRUE(other);
  EXPECT_NE(other->path(), folder);

  // Moved, it is still removed once, by its last owner.
  std::optional<TempSpace> moved(std::move(*space));
  EXPECT_TRUE(fs::exists(folder));
  moved.reset();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(other->path()));
}

// Only the folders of programs that have ended go: a folder whose lock is free. One
// still locked, one without a lock (being made), one not named as ours, and a link
// to a folder stay.
TEST(RemoveEndedTempSpaces, RemovesOnlyTheFoldersOfEndedPrograms) {
  Parent parent;
  auto make = [&](const std::string& name, bool lock_file) {
    fs::create_directory(parent.path() / name);
    std::ofstream(parent.path() / name / "file") << "data";
    if (lock_file) std::ofstream(parent.path() / name / "lock");
    return parent.path() / name;
  };
  const fs::path ended = make(std::string(kPrefix) + "ended", true);
  const fs::path being_made = make(std::string(kPrefix) + "being-made", false);
  const fs::path not_ours = make("other-ended", true);
  const fs::path elsewhere = make("elsewhere", true);
  fs::create_directory_symlink(elsewhere, parent.path() / (std::string(kPrefix) + "link"));
  auto running = TempSpace::create(parent.path(), kPrefix);
  ASSERT_TRUE(running);
  // Locked by another open description, as another running program holds its own.
  const fs::path held = make(std::string(kPrefix) + "held", true);
  UniqueFd lock(::open((held / "lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);

  remove_ended_temp_spaces(parent.path(), kPrefix);

  EXPECT_FALSE(fs::exists(ended));
  for (const fs::path& stays : {being_made, not_ours, elsewhere / "file", running->path() / "lock", held / "file"}) {
    EXPECT_TRUE(fs::exists(stays)) << stays;
  }
  EXPECT_TRUE(fs::is_symlink(parent.path() / (std::string(kPrefix) + "link")));

  lock.reset();  // its program has ended
  remove_ended_temp_spaces(parent.path(), kPrefix);
  EXPECT_FALSE(fs::exists(held));
  EXPECT_TRUE(fs::exists(running->path()));
}

}  // namespace
}  // namespace qob
