// Diff partition files ("QVPART03"): the records of a run of the diff (a side's partition, a piece of one, or the
// events of a piece) that memory could not hold, in the order they were appended.
//
// A file is a sequence of blocks, each the records of one memory block of its run, written as they are after a
// header, so a spill costs one gathered write and no copy. A block, integers little-endian:
//    0  8  magic "QVPART03"           48  8  payload length P (the record bytes after the header)
//    8  2  version 3                  56  8  record count
//   10  2  header length 96           64 32  BLAKE3 of the file's identity and the block's index (u64 each),
//   12  4  zero                                 header bytes 0 to 64 and the payload
//   16 32  diff schema digest of the side's column list
// then P bytes of records. A record is a varint length and that many bytes; what is inside is the run's
// (diff_row.h, or a piece's records and events, partition_merge.h).
//
// What a file should hold is known to its writer, which keeps it in memory: the size of every block in order.
// The reader trusts nothing of the file: the file's length must be the sum of the block sizes; each block is read
// whole and checked (header, checksum, padding, the framing of every record, and then each record by the
// caller's check) before any of its records is used. The identity and index in the checksum refuse a block that
// was moved within a file or between files. Every refusal is CorruptData with a fixed text.
//
// Files are private to one call and live in its temporary directory; each is written, then read, by the one
// thread of the call. Nothing is forced to stable storage: a file is deleted with its call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "hash/blake3.h"

namespace qv {

inline constexpr std::string_view kPartitionMagic = "QVPART03";
inline constexpr uint16_t kPartitionVersion = 3;
inline constexpr size_t kBlockHeaderBytes = 96;

//! The bytes a block takes on disk for a payload of `payload` bytes.
inline constexpr uint64_t block_disk_bytes(uint64_t payload) { return kBlockHeaderBytes + payload; }

//! What identifies a file's blocks: the schema digest of its side and a number of its own within the call.
struct BlockIdentity {
  Digest32 schema_digest{};
  uint64_t file_id = 0;
};

//! One block to write: its header and its payload.
struct BlockWrite {
  char header[kBlockHeaderBytes];
  const char* payload = nullptr;
  uint64_t size = 0;  //!< of the payload
};

//! Fills the header of block `index` of a file, for a payload of `block.size` bytes holding `records` records.
void seal_block(BlockWrite& block, uint64_t records, const BlockIdentity& identity, uint64_t index);

//! Appends `count` sealed blocks to the file at `path`, creating it exclusively (owner-only, never following a
//! name) when `create`. Throws Io.
void append_blocks(const std::string& path, bool create, const BlockWrite* blocks, size_t count);

//! Checks one record of a block (its bytes, its varint length left out); throws CorruptData to refuse it.
using RecordCheck = std::function<void(std::string_view record)>;

//! Reads a file's blocks back, in order, each into memory the caller provides.
class PartitionFileReader {
 public:
  //! Opens the file and checks its length against the block sizes its writer kept. Throws Io, or CorruptData
  //! "Diff partition file length is invalid".
  PartitionFileReader(const std::string& path, const BlockIdentity& identity, std::vector<uint64_t> block_sizes,
                      uint64_t max_record_bytes, RecordCheck check);
  PartitionFileReader(const PartitionFileReader&) = delete;
  PartitionFileReader& operator=(const PartitionFileReader&) = delete;
  ~PartitionFileReader();

  size_t blocks_left() const { return block_sizes_.size() - next_; }
  uint64_t next_block_bytes() const { return block_sizes_[next_]; }
  //! Reads the next block into `out` (room for next_block_bytes()), verifies it and returns its payload (within
  //! `out`, after the header) and record count. Throws Io or CorruptData.
  std::string_view read_block(char* out, uint64_t& records);

 private:
  int fd_ = -1;
  BlockIdentity identity_;
  std::vector<uint64_t> block_sizes_;
  uint64_t max_record_bytes_;
  RecordCheck check_;
  size_t next_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace qv
