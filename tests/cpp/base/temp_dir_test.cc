#include "base/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace qv {
namespace {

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
    TempDir::create(a.path() + "/missing");
    FAIL();
  } catch (const EngineError& error) {
    EXPECT_EQ(error.variant(), ErrorVariant::Io);
    EXPECT_EQ(error.text(), "No such file or directory");
  }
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
    file.close_handle();
    EXPECT_EQ(file.fd(), -1);
    EXPECT_TRUE(exists(path));
  }
  EXPECT_FALSE(exists(path));
  EXPECT_THROW(TempFile::create(dir.path() + "/missing", "x"), EngineError);
}

}  // namespace
}  // namespace qv
