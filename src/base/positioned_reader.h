// PositionedReader: a file read front to back by positioned reads into a fixed staging buffer of 64 KiB, for the
// spill files read back within a call (the exact stores' runs). The file's own position is never used,
// so each reader of a file keeps its own place.
//
// A reader can hand the bytes of one range of the file to a ReadObserver as they arrive from the file (each byte
// once, in file order): a caller hashes what it actually parses, and so finds a file that changed after an
// earlier check once the range has been read.
//
// Failures of the system calls are Io errors with the system's text; the end of the file is not an error here
// (reads say how much they got). Move-only: it owns the descriptor and the buffer, which does not move with it.
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace qv {

//! Takes the bytes of an observed range as a PositionedReader reads them from its file.
class ReadObserver {
 public:
  virtual void take(const uint8_t* data, size_t size) = 0;

 protected:
  ~ReadObserver() = default;
};

class PositionedReader {
 public:
  //! Bytes staged per read. Verifying and merging a spilled store took 0.59-0.63 s with positioned reads of this
  //! size, as long as through a memory mapping (0.56-0.64 s), and 0.82-1.09 s with 256-byte reads: what pays is
  //! fewer system calls, and past this size there are few enough.
  static constexpr size_t kStagingBytes = 65536;

  //! Opens `path` for reading, never through a symbolic link; Io on failure. `padding` zeroed bytes follow the
  //! staging buffer and stay zero, so a wide load just past the staged bytes reads no indeterminate byte.
  explicit PositionedReader(const std::string& path, size_t padding = 0);
  PositionedReader(PositionedReader&& other) noexcept;
  PositionedReader& operator=(PositionedReader&&) = delete;
  PositionedReader(const PositionedReader&) = delete;
  PositionedReader& operator=(const PositionedReader&) = delete;
  ~PositionedReader();

  //! The file's length as the open handle sees it now.
  uint64_t file_size() const;
  //! The next read starts at `offset`; what is staged is dropped.
  void seek(uint64_t offset);

  //! The staged bytes past the position.
  const uint8_t* data() const { return buffer_.get() + pos_; }
  size_t staged() const { return len_ - pos_; }
  //! Moves the position `size` bytes on, within the staged bytes.
  void skip(size_t size) { pos_ += size; }
  //! Makes at least `size` (at most kStagingBytes) bytes staged past the position, moving what is staged to the
  //! buffer's front and reading on; false when the file ends first.
  bool stage(size_t size) { return staged() >= size || refill(size); }
  //! Copies `size` bytes from the staged ones and then straight from the file; fewer only at the end of the file.
  size_t read(void* out, size_t size);

  //! From here on, the bytes at file offsets [next, next + length) go to `observer` as they are read, where next
  //! is the offset of the next byte read from the file. Reads must then go front to back over that range.
  void observe(ReadObserver* observer, uint64_t length);
  //! Bytes of the observed range not read from the file yet.
  uint64_t unobserved() const { return observed_left_; }

 private:
  bool refill(size_t size);
  //! Reads up to `size` bytes from the file at the next offset, retrying short reads.
  size_t read_file(uint8_t* out, size_t size);

  int fd_ = -1;
  uint64_t offset_ = 0;  //!< the file offset of the next byte read from the file
  size_t pos_ = 0;       //!< the next staged byte
  size_t len_ = 0;       //!< staged bytes, from the buffer's front
  std::unique_ptr<uint8_t[]> buffer_;
  ReadObserver* observer_ = nullptr;
  uint64_t observed_left_ = 0;
};

}  // namespace qv
