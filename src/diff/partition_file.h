// Diff partition files ("QVPART02"): the rows of one side of a partitioned diff that fell into one hash
// partition, in stream order.
//
// Layout, little-endian: a 92-byte header, then the records back to back up to the end of the file.
//   0  8  magic "QVPART02"        44  8  record count
//   8  2  version 2               52  8  payload length (bytes after the header)
//  10  2  header length 92        60 32  BLAKE3 of the payload
//  12 32  diff schema digest of the side's column list
// A record is a u64 body length N and the body: u64 K and the key bytes, u64 D and the display key (UTF-8),
// the 32-byte row digest, u32 C, then C packed values (u64 length and bytes; 0xFFFFFFFFFFFFFFFF for a null).
//
// The writer puts a zero placeholder where the header goes, gathers records in a HashStage (64 KiB, hashed and
// written out whole, each block in one write at a 64 KiB-aligned file offset), and writes the header last, so a
// file whose writer never finished is refused (its magic is zero). The reader trusts nothing: opening checks the header, the file length and the
// payload checksum of the whole file before the first record is handed out; every record is then checked against
// the bounds (max_record_bytes for the body and each field, max_columns for the value count) before anything of
// its size is allocated, and against the payload that is left. Every refusal is CorruptData with a fixed text.
// A payload within the caller's `hold_limit` is read into memory once, 64 KiB at a time and hashed as each piece
// arrives (still in cache), and parsed from there; a larger one is verified in a first pass and read again
// through a 64 KiB buffer. The memory a payload is held in can be the caller's, kept from file to file.
//
// Files are private to one call and live in its temporary directory; each is written, then read, by the one
// thread of the call.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_writer.h"
#include "base/resource.h"
#include "hash/blake3.h"
#include "hash/hash_stage.h"

namespace qv {

inline constexpr std::string_view kPartitionMagic = "QVPART02";
inline constexpr uint16_t kPartitionVersion = 2;
inline constexpr uint64_t kPartitionHeaderBytes = 92;

class PartitionWriter {
 public:
  //! Creates the file exclusively (owner-only, never following a name) and writes the header placeholder.
  //! Throws Io.
  PartitionWriter(const std::string& path, const Digest32& schema_digest);
  PartitionWriter(const PartitionWriter&) = delete;
  PartitionWriter& operator=(const PartitionWriter&) = delete;
  ~PartitionWriter();

  //! Appends one record: the body's length, then the body. Throws Io, CorruptData "Diff partition record count
  //! overflowed" or "Diff partition payload length overflowed".
  void append(std::string_view body);
  //! Where a body of `body_length` bytes goes when the whole record fits in what is left of the stage, or null
  //! (then append() it). The caller builds the body there and commits it before anything else is written.
  //! Inline with commit_staged, as the diff stages every row that way: out of line, the two took bench_diff.py's
  //! diff at 500 K rows a side 3,033 M instructions against 3,017 M (callgrind).
  char* stage_body(uint64_t body_length) {
    if (body_length > HashStage::kBytes - 8) return nullptr;
    uint8_t* at = stage_->room(8 + static_cast<size_t>(body_length));
    if (at == nullptr) return nullptr;
    std::memcpy(at, &body_length, 8);
    return reinterpret_cast<char*>(at + 8);
  }
  //! Counts the body built at stage_body() (same errors as append()).
  void commit_staged(uint64_t body_length) {
    stage_->commit(8 + static_cast<size_t>(body_length));
    count(body_length);
  }
  //! Writes out what is buffered, then the header over the placeholder, and closes the file (nothing is forced to
  //! stable storage: the file is deleted with its call and verified whole before use). Throws Io.
  void finish();

  //! The reusable buffer a body is built in, with the memory reserved for its growth.
  std::string scratch;
  uint64_t scratch_capacity = 0;
  std::vector<Reservation> scratch_reservations;

 private:
  //! Counts a record of an n-byte body (the overflow errors of append()).
  void count(uint64_t n) {
    if (record_count_ == UINT64_MAX) record_count_overflowed();
    const uint64_t grown = payload_length_ + 8 + n;
    if (grown < payload_length_ || n > UINT64_MAX - 8) payload_length_overflowed();
    ++record_count_;
    payload_length_ = grown;
  }
  [[noreturn]] static void record_count_overflowed();
  [[noreturn]] static void payload_length_overflowed();

  struct State;
  std::unique_ptr<State> state_;
  HashStage* stage_ = nullptr;  //!< the state's stage
  uint64_t record_count_ = 0;
  uint64_t payload_length_ = 0;
};

//! One record read back, viewing the reader's buffer: valid until the reader's next call.
struct PartitionRecord {
  std::string_view body;  //!< the whole body; the fields below view it
  std::string_view key;
  std::string_view display;
  Digest32 digest{};
  uint32_t value_count = 0;
  std::string_view values;           //!< packed, as DiffRowEncoder builds them
  uint64_t present_value_bytes = 0;  //!< the summed lengths of the non-null values
};

//! Memory a reader holds a payload in, kept by the caller from file to file so that its pages are not faulted
//! in again for every file. A reader grows it when a payload needs more.
struct PayloadBuffer {
  std::unique_ptr<char[]> bytes;
  uint64_t capacity = 0;
  void release() {
    bytes.reset();
    capacity = 0;
  }
};

class PartitionReader {
 public:
  //! Opens and verifies the whole file. Throws Io or the CorruptData texts of the header, length and checksum.
  //! A payload of at most `hold_limit` bytes is held in memory from then on (in `buffer` when given, which must
  //! outlive the reader), and its records stay valid until the reader is dropped.
  PartitionReader(const std::string& path, const Digest32& expected_schema_digest, uint64_t max_record_bytes,
                  uint32_t max_columns, uint64_t hold_limit = 0, PayloadBuffer* buffer = nullptr);
  PartitionReader(const PartitionReader&) = delete;
  PartitionReader& operator=(const PartitionReader&) = delete;
  ~PartitionReader();

  //! Whether the payload is held in memory (records then stay valid as long as the reader).
  bool holds_payload() const;
  //! The number of records the file can hold at most: its header's count, bounded by what fits its payload.
  uint64_t records_bound() const;
  uint64_t payload_bytes() const;
  //! The bytes of the held payload (0 when none is held).
  uint64_t held_bytes() const;
  //! The next record into `out`, or false at the end of the records (after proving nothing follows them).
  //! The record views a buffer that the next call may reuse (unless the payload is held).
  bool next(PartitionRecord& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv
