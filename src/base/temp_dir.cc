#include "base/temp_dir.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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

}  // namespace

EngineError io_error_from_errno(int err) { return EngineError::io(std::strerror(err)); }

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
    if (::mkdir(path.c_str(), 0700) == 0) return TempDir(std::move(path));
    if (errno != EEXIST || attempt + 1 == kCreateAttempts) throw io_error_from_errno(errno);
  }
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void TempDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

TempFile TempFile::create(const std::string& dir, std::string_view prefix) {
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
