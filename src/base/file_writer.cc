#include "base/file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/temp_dir.h"

namespace qv {
void FileWriter::write_all(const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t put = ::write(fd_, p, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno);
    }
    p += put;
    size -= static_cast<size_t>(put);
  }
}

void FileWriter::write(const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  if (used_ + size <= sizeof buffer_) {
    std::memcpy(buffer_ + used_, p, size);
    used_ += size;
    return;
  }
  flush();
  // A buffer's worth or more goes out straight from the caller's memory in one call: a spill of 200 MiB in
  // writes of 8 KiB took 0.16 s against 0.06 s in writes of 64 KiB or more (dd to the temporary directory).
  if (size >= sizeof buffer_) {
    write_all(p, size);
    return;
  }
  std::memcpy(buffer_, p, size);
  used_ = size;
}

void FileWriter::write_through(const void* data, size_t size) {
  flush();
  write_all(data, size);
}

void FileWriter::flush() {
  if (used_ == 0) return;
  size_t size = used_;
  used_ = 0;
  write_all(buffer_, size);
}

void FileWriter::write_at(uint64_t offset, const void* data, size_t size) {
  auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t put = ::pwrite(fd_, p, size, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno);
    }
    p += put;
    offset += static_cast<uint64_t>(put);
    size -= static_cast<size_t>(put);
  }
}

}  // namespace qv
