/*
 * Checks temporary directories and files that are deleted when the object owning them is dropped.
 * TempDir::create makes its directory at once, while TempDir::for_call only settles on a path and
 * leaves the making to the first TempFile::create there. That call is given the path and not the
 * TempDir, so the pending state has to be found from the path. The tests keep the path in an outer
 * scope to look at the disk after the owner is gone.
 */
#include "base/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

namespace qv {
namespace {

// Keeps the permission, set-id and sticky bits and drops the file type, so comparing with 0700
// also shows that no special bit is set. lstat reports on a symbolic link itself, not on its
// target.
mode_t mode_of(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

TEST(TempDir, OwnerOnlyRandomNameRemovedWithItsContents) {
  std::string path;
  {
    TempDir dir = TempDir::create();
    path = dir.path();
    EXPECT_EQ(mode_of(path), 0700u);
    std::string name = std::filesystem::path(path).filename();
    EXPECT_TRUE(std::regex_match(name, std::regex("qv-[0-9a-f]{16}"))) << name;
    std::filesystem::create_directory(path + "/nested");
    // The unnamed stream is closed at the end of this statement. The file inside a subdirectory
    // makes the removal prove itself recursive, since rmdir refuses a directory that is not empty.
    std::ofstream(path + "/nested/file") << "x";
    // Moving hands over the ownership: the moved-from object removes nothing.
    TempDir moved = std::move(dir);
    EXPECT_TRUE(dir.path().empty());
    EXPECT_TRUE(exists(path));
  }
  EXPECT_FALSE(exists(path));
}

TEST(TempDir, NamesDifferAndAMissingParentIsAnIoError) {
  TempDir a = TempDir::create();
  TempDir b = TempDir::create();
  EXPECT_NE(a.path(), b.path());
  try {
    // Missing parents are not created along the way.
    TempDir::create(a.path() + "/missing");
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.variant(), ErrorVariant::Io);
    const std::string start = "Temporary directory `" + a.path() + "/missing/qv-";
    EXPECT_EQ(error.text().substr(0, start.size()), start);
    // Skips the 16 random hex digits, which differ from run to run, to compare the fixed text
    // after them.
    EXPECT_EQ(error.text().substr(start.size() + 16), "` cannot be created: No such file or directory");
  }
}

// Sets TMPDIR for one test and puts the old value back.
class TmpdirAt {
 public:
  explicit TmpdirAt(const std::string& path) {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned. An
    // unset variable leaves old_ empty, and the destructor then unsets it again instead of setting
    // it to "".
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    setenv("TMPDIR", path.c_str(), 1);
  }
  ~TmpdirAt() { old_ ? setenv("TMPDIR", old_->c_str(), 1) : unsetenv("TMPDIR"); }

 private:
  std::optional<std::string> old_;
};

TEST(TempDir, ACallsDirectoryIsMadeByItsFirstFileOnly) {
  TempDir parent = TempDir::create();
  // Has to come before for_call, which picks its path under TMPDIR. Being declared after `parent`,
  // it puts the variable back before that directory is removed.
  const TmpdirAt tmpdir(parent.path());
  std::string path;
  {
    TempDir dir = TempDir::for_call();
    path = dir.path();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), parent.path());
    EXPECT_EQ(std::filesystem::path(path).filename().string().rfind(".tmp", 0), 0u);
    EXPECT_FALSE(exists(path));
    // Usable does not mean present: a path still waiting for its first file counts, and stops
    // counting once its TempDir is dropped.
    EXPECT_TRUE(temp_dir_usable(path));
    TempDir moved = std::move(dir);  // the move hands the deferral on
    {
      TempFile first = TempFile::create(path, "run-");
      // The directory exists by now, but this TempDir had it made, so the second file goes in; a
      // directory made by someone else is refused further down.
      TempFile second = TempFile::create(path, "run-");
      EXPECT_EQ(mode_of(path), 0700u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(path));
  }
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(temp_dir_usable(path));

  // Never made, it removes nothing at its path when dropped: what is there is not its own.
  std::string unmade;
  {
    TempDir dir = TempDir::for_call();
    unmade = dir.path();
    std::filesystem::create_directory(unmade);
    // Nor does a file go into a directory that someone else made at its name.
    try {
      TempFile::create(unmade, "run-");
      FAIL();
    } catch (const EngineError& error) {
      EXPECT_EQ(error.text(), "Temporary directory `" + unmade + "` cannot be created: File exists");
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(unmade));
  // Removes only an empty directory, so it would throw if the refused file had been left inside.
  std::filesystem::remove(unmade);
}

TEST(TempDir, ACallsDirectoryInAMissingFolderFailsAtItsFirstFileNamingIt) {
  TempDir parent = TempDir::create();
  const std::string missing = parent.path() + "/missing";
  const TmpdirAt tmpdir(missing);
  // Succeeds although the folder is missing, because nothing is touched on disk yet.
  TempDir dir = TempDir::for_call();
  EXPECT_TRUE(temp_dir_usable(dir.path()));
  for (int attempt = 0; attempt < 2; ++attempt) {  // nothing is latched: each file tries again
    try {
      TempFile::create(dir.path(), "run-");
      FAIL();
    } catch (const EngineError& error) {
      EXPECT_EQ(error.variant(), ErrorVariant::Io);
      EXPECT_EQ(error.text(), "Temporary directory `" + dir.path() + "` cannot be created: No such file or directory");
    }
  }
  std::filesystem::create_directory(missing);
  // The same TempDir works once the folder exists. `file` is declared after `dir`, so it is
  // deleted before its directory.
  TempFile file = TempFile::create(dir.path(), "run-");
  EXPECT_TRUE(exists(file.path()));
}

TEST(TempFile, ExclusiveOwnerOnlyAndDeletedWhenDropped) {
  TempDir dir = TempDir::create();
  std::string path;
  {
    TempFile file = TempFile::create(dir.path(), "qv-run-");
    path = file.path();
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_GE(file.fd(), 0);
    ASSERT_EQ(::write(file.fd(), "abc", 3), 3);
    // Gives up the descriptor but not the file, which stays on disk under its name until the
    // object is dropped.
    file.close_handle();
    EXPECT_EQ(file.fd(), -1);
    EXPECT_TRUE(exists(path));
  }
  EXPECT_FALSE(exists(path));
  // A missing directory is made only for a path handed out by for_call; at any other path its
  // absence is an error.
  EXPECT_THROW(TempFile::create(dir.path() + "/missing", "x"), EngineError);
}

}  // namespace
}  // namespace qv
