// A stage in front of a hasher: small writes gather in 64 KiB before the hasher takes them, so many small pieces
// cost a copy each and the hasher sees whole chunks, many at a time, for the widest backend. A stage given a file
// writer also hands each block, once hashed, to that writer, so bytes written once are both hashed and stored,
// front to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/file_writer.h"
#include "hash/blake3.h"

namespace qv {

class HashStage {
 public:
  //! Bytes gathered before hashing them: enough whole chunks for every lane of the widest backend.
  static constexpr size_t kBytes = 65536;

  //! How a forwarding stage hands a hashed block to its writer: through the writer's buffer, or through
  //! FileWriter::write_through, in one write with at most a short head the writer gathered (for files of whole
  //! blocks).
  enum class Handover : uint8_t { Buffered, Through };

  HashStage() : buffer_(kBytes) {}
  explicit HashStage(FileWriter& forward, Handover handover = Handover::Buffered) : HashStage() {
    forward_ = &forward;
    handover_ = handover;
  }

  void write(const void* data, size_t size);
  //! Where the next `size` bytes go when they fit in the stage as it is, else nullptr (then write() them). Bytes
  //! put there count once commit(size) is called.
  uint8_t* room(size_t size) { return size <= buffer_.size() - used_ ? buffer_.data() + used_ : nullptr; }
  void commit(size_t size) { used_ += size; }
  //! Hashes (and hands on) what is staged and returns the digest of everything written.
  Digest32 finish();

 private:
  //! Hashes the full stage and hands it on.
  void hand_over();
  //! Hands `size` staged bytes to the writer.
  void forward(size_t size);

  Blake3Hasher hasher_;
  FileWriter* forward_ = nullptr;
  Handover handover_ = Handover::Buffered;
  size_t used_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace qv
