/*
 * Reads a file with pread at an offset the object keeps itself. Both refill, which tops up the
 * staging buffer, and read, once the staged bytes are used up, go through read_file, the one place
 * that advances offset_ and feeds the observer. So offset_ lies past the staged bytes, not at the
 * reader's position.
 */
#include "base/positioned_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error.h"
#include "base/temp_dir.h"

namespace qv {

PositionedReader::PositionedReader(const std::string& path, size_t padding)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
  if (fd_ < 0) throw io_error_from_errno(errno);
  // The destructor does not run for a constructor that throws, so the descriptor is closed here.
  try {
    buffer_.reset(new uint8_t[kStagingBytes + padding]());
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

PositionedReader::PositionedReader(PositionedReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      offset_(other.offset_),
      pos_(std::exchange(other.pos_, 0)),
      len_(std::exchange(other.len_, 0)),
      buffer_(std::move(other.buffer_)),
      observer_(std::exchange(other.observer_, nullptr)),
      observed_left_(std::exchange(other.observed_left_, 0)) {}

PositionedReader::~PositionedReader() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t PositionedReader::file_size() const {
  struct stat info;
  if (::fstat(fd_, &info) != 0) throw io_error_from_errno(errno);
  return static_cast<uint64_t>(info.st_size);
}

void PositionedReader::seek(uint64_t offset) {
  offset_ = offset;
  pos_ = len_ = 0;
}

void PositionedReader::observe(ReadObserver* observer, uint64_t length) {
  // Bytes already staged are not handed over, as they have passed read_file before.
  observer_ = observer;
  observed_left_ = length;
}

size_t PositionedReader::read_file(uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd_, out + done, size - done, static_cast<off_t>(offset_ + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno);
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  // Reached only without an error: a failed pread leaves offset_ where it was.
  offset_ += done;
  if (observed_left_ != 0) {
    // With 100 observed bytes left and 65536 read, only the first 100 go to the observer.
    const auto taken = static_cast<size_t>(std::min<uint64_t>(done, observed_left_));
    observer_->take(out, taken);
    observed_left_ -= taken;
  }
  return done;
}

bool PositionedReader::refill(size_t size) {
  uint8_t* buffer = buffer_.get();
  // The ranges may overlap, hence memmove. With pos_ 65000 and len_ 65536, 536 bytes move to the
  // front and up to 65000 are read behind them.
  std::memmove(buffer, buffer + pos_, len_ - pos_);
  len_ -= pos_;
  pos_ = 0;
  len_ += read_file(buffer + len_, kStagingBytes - len_);
  return len_ >= size;
}

size_t PositionedReader::read(void* out, size_t size) {
  auto* dest = static_cast<uint8_t*>(out);
  const size_t staged_part = std::min(size, staged());
  std::memcpy(dest, data(), staged_part);
  pos_ += staged_part;
  if (staged_part == size) return size;
  // What is left goes straight into its destination, past the staged bytes, which are all used.
  return staged_part + read_file(dest + staged_part, size - staged_part);
}

}  // namespace qv
