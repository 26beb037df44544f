// Temporary directories and files, owned by the object that created them.
//
// Both are created exclusively (a name that already exists is never reused or followed), with owner-only
// permissions (0700 directories, 0600 files), under names that end in 16 hex digits from the kernel's secure
// random source, so another local user can neither predict nor pre-create them. The owning object removes its
// directory tree or its file when dropped, on success and on every error path; removal failures are ignored
// because a destructor has no one to report them to.
//
// A call's private directory is deferred: its name is drawn when the call starts, and the directory is made
// only when TempFile::create first puts a file in it, so a call that keeps everything in memory touches no disk
// (and needs no usable temporary folder). Until then its path names nothing; stores that are handed it ask
// temp_dir_usable rather than the file system. A process killed during a call leaves its directory behind.
//
// Thread safety: creation may run on any thread, a deferred directory's files from several threads at once;
// one object is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qv {

//! An Io error carrying the operating system's text for `err` (an errno value).
EngineError io_error_from_errno(int err);

//! Whether `path` is a directory, or a deferred TempDir not made yet, into which files can go.
bool temp_dir_usable(const std::string& path);

//! $TMPDIR when it is set and not empty, else "/tmp".
std::string system_temp_parent();

//! 16 lowercase hex digits from the kernel's secure random source.
std::string random_name_suffix();

//! A directory created fresh inside a parent directory; removed with everything in it when dropped.
//! Move-only: the directory has exactly one owner.
class TempDir {
 public:
  //! Creates `parent`/`prefix`<16 hex digits> with mode 0700. Throws Io "Temporary directory `<path>` cannot be
  //! created: <the system's text>" on failure.
  static TempDir create(const std::string& parent, std::string_view prefix = "qv-");
  //! Same, under system_temp_parent().
  static TempDir create() { return create(system_temp_parent()); }
  //! A call's private directory, system_temp_parent()/.tmp<16 hex digits>, deferred: made by the first
  //! TempFile::create into it, with create's refusal then, and removed when dropped only if it was made.
  static TempDir for_call();

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept
      : path_(std::exchange(other.path_, std::string())), deferred_(std::exchange(other.deferred_, false)) {}
  TempDir& operator=(TempDir&& other) noexcept;
  ~TempDir() { remove(); }

  const std::string& path() const { return path_; }

 private:
  TempDir(std::string path, bool deferred) : path_(std::move(path)), deferred_(deferred) {}
  void remove() noexcept;
  std::string path_;
  bool deferred_ = false;
};

//! A file created fresh in a directory and kept open for writing; closed and deleted when dropped.
//! Move-only: deleting the file is the job of exactly one owner.
class TempFile {
 public:
  //! Creates `dir`/`prefix`<16 hex digits> with O_EXCL, no symlink following and mode 0600, open read-write,
  //! making `dir` first when it is a deferred TempDir not made yet. Throws Io on failure.
  static TempFile create(const std::string& dir, std::string_view prefix);

  //! Owns nothing.
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
    other.path_.clear();
    other.fd_ = -1;
  }
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile() { remove(); }

  const std::string& path() const { return path_; }
  //! The creating handle, or -1 once closed.
  int fd() const { return fd_; }
  //! Closes the creating handle (the file stays until the object is dropped). Throws Io when close fails.
  void close_handle();
  //! Closes the handle and gives the file up without deleting it (after it was renamed into its final place).
  void disown() noexcept;

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void remove() noexcept;
  std::string path_;
  int fd_ = -1;
};

}  // namespace qv
