#include "base/temp_dir.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

namespace qv {
namespace {

// Enough attempts that a collision of 64 random bits never ends creation, few enough to stop on a directory
// that refuses every name for another reason.
constexpr int kCreateAttempts = 16;

std::string join(const std::string& dir, std::string_view prefix) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(prefix);
  path.append(random_name_suffix());
  return path;
}

EngineError cannot_create(const std::string& path, int err) {
  return EngineError::io("Temporary directory `" + path + "` cannot be created: " + std::strerror(err));
}

// The deferred directories of the process, by path, each with whether it was made. Stores know their directory
// by its path alone, so this is where a first file finds out that its directory is still to be made. Never
// destroyed: a TempDir may be dropped during static destruction.
struct DeferredDirs {
  std::mutex mutex;
  std::unordered_map<std::string, bool> made;
};

DeferredDirs& deferred_dirs() {
  static DeferredDirs* dirs = new DeferredDirs;
  return *dirs;
}

// Makes `dir` when it is a deferred directory not made yet, exclusively: a file goes only into a directory of
// ours. One that was made and has vanished since is not made again: like any directory, it is gone.
void make_if_deferred(const std::string& dir) {
  DeferredDirs& dirs = deferred_dirs();
  const std::lock_guard<std::mutex> lock(dirs.mutex);
  const auto found = dirs.made.find(dir);
  if (found == dirs.made.end() || found->second) return;
  if (::mkdir(dir.c_str(), 0700) != 0) throw cannot_create(dir, errno);
  found->second = true;
}

}  // namespace

EngineError io_error_from_errno(int err) { return EngineError::io(std::strerror(err)); }

bool temp_dir_usable(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  DeferredDirs& dirs = deferred_dirs();
  const std::lock_guard<std::mutex> lock(dirs.mutex);
  const auto found = dirs.made.find(path);
  return found != dirs.made.end() && !found->second;
}

std::string system_temp_parent() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && env[0] != '\0') return env;
  return "/tmp";
}

std::string random_name_suffix() {
  unsigned char bytes[8];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno);
    }
    filled += static_cast<size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(16, '0');
  for (size_t i = 0; i < sizeof bytes; ++i) {
    text[2 * i] = kHex[bytes[i] >> 4];
    text[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return text;
}

TempDir TempDir::create(const std::string& parent, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    std::string path = join(parent, prefix);
    if (::mkdir(path.c_str(), 0700) == 0) return TempDir(std::move(path), false);
    if (errno != EEXIST || attempt + 1 == kCreateAttempts) throw cannot_create(path, errno);
  }
}

TempDir TempDir::for_call() {
  // The name is only reserved among the process's deferred directories; whether it is free on disk is for the
  // exclusive mkdir to say when the directory is made.
  DeferredDirs& dirs = deferred_dirs();
  const std::string parent = system_temp_parent();
  for (;;) {
    std::string path = join(parent, ".tmp");
    const std::lock_guard<std::mutex> lock(dirs.mutex);
    if (dirs.made.emplace(path, false).second) return TempDir(std::move(path), true);
  }
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, std::string());
    deferred_ = std::exchange(other.deferred_, false);
  }
  return *this;
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  bool made = true;
  if (deferred_) {
    DeferredDirs& dirs = deferred_dirs();
    const std::lock_guard<std::mutex> lock(dirs.mutex);
    const auto found = dirs.made.find(path_);
    made = found != dirs.made.end() && found->second;
    if (found != dirs.made.end()) dirs.made.erase(found);
  }
  // A deferred directory never made has nothing of ours at its path.
  if (made) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  path_.clear();
  deferred_ = false;
}

TempFile TempFile::create(const std::string& dir, std::string_view prefix) {
  make_if_deferred(dir);
  for (int attempt = 0;; ++attempt) {
    std::string path = join(dir, prefix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(std::move(path), fd);
    if (errno != EEXIST || attempt + 1 == kCreateAttempts) throw io_error_from_errno(errno);
  }
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.path_.clear();
    other.fd_ = -1;
  }
  return *this;
}

void TempFile::close_handle() {
  if (fd_ < 0) return;
  int fd = fd_;
  fd_ = -1;
  // After close the descriptor is gone whatever the result; EINTR must not be retried on Linux.
  if (::close(fd) != 0 && errno != EINTR) throw io_error_from_errno(errno);
}

void TempFile::disown() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

void TempFile::remove() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace qv
