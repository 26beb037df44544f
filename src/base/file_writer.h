// FileWriter: an 8 KiB buffered writer on an open file descriptor, for the spill and output files.
//
// Small writes are gathered in the buffer; a write that does not fit writes out what is gathered, then goes
// out itself when it is a buffer's worth or more, else starts the buffer anew. Failures are Io errors with the system's text; after one the writer is unusable and the caller drops the
// file. The writer does not own the descriptor. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

inline constexpr size_t kFileWriteBufferBytes = 8192;

class FileWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd) {}
  void write(const void* data, size_t size);
  //! For callers that gather whole blocks themselves: writes what is gathered and `size` bytes from `data` in as
  //! few calls as the system takes, except that when `size` is at least what was gathered, that many bytes from
  //! the end of `data` stay gathered (flush() writes them). A file that starts with a short header gathered with
  //! write() thus takes each block in one write at a block-aligned offset, which the page cache keeps in large
  //! pages.
  void write_through(const void* data, size_t size);
  //! Writes out the buffer.
  void flush();
  //! Writes `size` bytes at `offset` without moving the append position (the buffer must be flushed first).
  void write_at(uint64_t offset, const void* data, size_t size);

 private:
  void write_all(const void* data, size_t size);
  int fd_;
  size_t used_ = 0;
  uint8_t buffer_[kFileWriteBufferBytes];
};

}  // namespace qv
