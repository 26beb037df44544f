// Run files of the exact store: the on-disk format, the descriptor, the readers and the writer pieces.
//
// A run file is a little-endian 60-byte header followed by the payload:
//   0  8  magic "QVRUN001"          20  8  payload length (bytes after the header)
//   8  2  version, always 1          28 32  plain BLAKE3 of the payload as stored
//  10  2  kind tag (kind code + 1)   60     the records, ascending in merge order
//  12  8  record count
// Numeric records are value u64 then row u64 (16 bytes); a Bytes record is length u32, the bytes, row u64.
//
// Run files are private to one call: they are created exclusively in the store's temporary directory, written
// once through an 8 KiB buffer and never written again. They are not forced to stable storage: nothing outlives
// the call that wrote them, and every byte is checked against its digest before a result depends on it, so a
// sync would only wait for the disk (315 of them took 1.56 s of a 4 M-row check). Write and close errors still
// fail the write. The ExactRun descriptor owns the file and its temporary-storage reservation; dropping it
// deletes both.
//
// Nothing on disk is trusted. A user of a run list reserves the readers' memory (merge_memory_size), opens the
// runs (every header field checked against the descriptor) and reads records, each checked against the payload
// that is left; a Bytes record is bounded by the run's own longest value, known from its descriptor. The reader
// hashes the payload as it reads it and compares the digest with the descriptor's when the run ends, so a merge
// that completes has used no byte that is not the writer's. The distinct cursor, whose values go out before its
// runs end, first verifies each run whole (length and BLAKE3 of the payload); compaction, finishing and the
// leakage walk, whose results come only after the end, verify a list whole only when their merge fails, so that
// the error is the one verifying first would have given.
//
// Thread safety: a descriptor may be read by several readers at once; one reader is used by one thread.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "base/cancel.h"
#include "base/copy_bytes.h"
#include "base/error.h"
#include "base/file_writer.h"
#include "base/positioned_reader.h"
#include "base/resource.h"
#include "base/temp_dir.h"
#include "distinct/value.h"
#include "hash/blake3.h"
#include "hash/hash_stage.h"

namespace qv {

static_assert(std::endian::native == std::endian::little, "run records are little-endian and staged as they lie");

inline constexpr std::string_view kRunMagic = "QVRUN001";
inline constexpr uint16_t kRunVersion = 1;
inline constexpr uint64_t kRunHeaderBytes = 60;
inline constexpr uint64_t kRunDigestOffset = 28;
//! Bytes of one Bytes record besides its value: the u32 length and the u64 row.
inline constexpr uint64_t kByteRecordOverhead = 12;
//! Bytes a run reader stages per read.
inline constexpr size_t kRunStagingBytes = PositionedReader::kStagingBytes;
//! File names of run files inside the store's temporary directory: this prefix and 16 random hex digits.
inline constexpr std::string_view kRunFilePrefix = "qv-run-";

//! The kind tag of the header: kind code + 1.
inline uint16_t run_tag(ExactValueKind kind) { return static_cast<uint16_t>(static_cast<uint16_t>(kind) + 1); }
//! Decodes the low byte of a kind tag; anything but 1 to 4 is CorruptData "Exact run value kind is invalid".
ExactValueKind run_kind_from_tag(uint16_t tag);

//! The descriptor of one finished run file. Move-only: it owns the file and the reservation.
struct ExactRun {
  Digest32 digest{};
  uint64_t record_count = 0;
  uint64_t payload_len = 0;
  //! 8 for the numeric kinds; the longest byte string for Bytes (0 for an empty run).
  uint64_t longest_value_len = 0;
  TempFile file;                 //!< deleted when the descriptor is dropped
  Reservation temp_reservation;  //!< payload_len + 60 bytes of temporary storage
  ExactValueKind kind = ExactValueKind::Unsigned;
  //! 0 for a spilled run; a compacted run is one more than the highest of the runs it merged.
  uint32_t level = 0;

  const std::string& path() const { return file.path(); }
  uint64_t file_len() const { return payload_len + kRunHeaderBytes; }
};

//! CorruptData "Exact merge size overflowed".
EngineError merge_size_overflow_error();

//! Reader memory over a run list: 368 bytes plus `longest_value_len` per run, plus once the largest
//! `longest_value_len`; 0 for an empty list. Throws merge_size_overflow_error when the sum passes u64.
uint64_t merge_memory_size(std::span<const ExactRun> runs);

//! Rereads the payload a kRunHashStageBytes stage at a time (the flag tested before each) and compares its BLAKE3
//! with the descriptor's digest. Throws Io, Cancelled or the CorruptData texts of the length, truncation and checksum.
void verify_exact_run(const ExactRun& run, const CancelFlag& cancel);
//! verify_exact_run over the list, in order.
void verify_exact_runs(std::span<const ExactRun> runs, const CancelFlag& cancel);
//! For a merge that read a run list without verifying it first, called while its failure is handled: verifies the
//! list, so that a verification error is thrown in place of the failure, as verifying first would have found it
//! before anything else; returns when the list verifies, for the caller to rethrow. A Cancelled failure is left
//! as it is, since a cancel meets the merge only after the verification it stands in for.
void verify_exact_runs_after_failure(std::span<const ExactRun> runs, const CancelFlag& cancel);
//! Reserves merge_memory_size(runs) bytes of memory on `account`.
Reservation reserve_merge_memory(std::span<const ExactRun> runs, const ResourceAccount& account);

//! A block of numeric records, laid out as in a run file: the value, then the row, 8 little-endian bytes each.
struct NumericRecords {
  const uint8_t* data = nullptr;
  size_t count = 0;
};

//! A record as its reader holds it, with its exact_order_key: `data` points into the reader's staging buffer, or,
//! for a record longer than that buffer, into storage of the reader's own. It lives until the reader reads again
//! or is moved.
struct ExactRecordView {
  ExactOrderKey key = 0;
  const uint8_t* data = nullptr;  //!< Bytes: the value's `len` bytes
  uint64_t bits = 0;              //!< numeric kinds
  uint64_t row = 0;
  uint32_t len = 0;               //!< 0 for the numeric kinds
  ExactValueKind kind = ExactValueKind::Unsigned;
};

//! An open run read front to back through a PositionedReader with a staging buffer of kRunStagingBytes. The
//! buffer and the payload's hasher are not charged to any account, as the sort's scratch is not: the charge stays
//! merge_memory_size's. A record that does not fit in what is staged is moved to the buffer's front with the rest
//! read after it, so the next read asks the file for what lies past the staged bytes, whatever the file holds by
//! then: a file cut or rewritten under a reader is met there as a short read (truncation), as records that fail
//! their checks, or at the run's end as a payload whose digest is not the descriptor's.
//! Move-only: it owns the file handle, the buffer and the hasher, which stay where they are when it moves.
class ExactRunReader {
 public:
  ExactRunReader(const ExactRunReader&) = delete;
  ExactRunReader& operator=(const ExactRunReader&) = delete;
  ExactRunReader(ExactRunReader&& other) noexcept = default;
  ExactRunReader& operator=(ExactRunReader&& other) = delete;
  ~ExactRunReader() = default;

  uint64_t remaining_records() const { return remaining_records_; }
  uint64_t remaining_payload() const { return remaining_payload_; }
  ExactValueKind kind() const { return kind_; }

 private:
  //! Hashes the payload as the file hands it over.
  struct PayloadHash final : ReadObserver {
    Blake3Hasher hasher;
    void take(const uint8_t* data, size_t size) override { hasher.update(data, size); }
  };

  explicit ExactRunReader(PositionedReader file);
  //! The one decoding of a record, checked in the order the format fixes: the common case inline, every error,
  //! refill and long value out of line.
  bool next_view(ExactRecordView& out) {
    if (remaining_records_ == 0) return at_end();
    const uint8_t* at = file_.data();
    const size_t staged = file_.staged();
    if (kind_ == ExactValueKind::Bytes) {
      if (remaining_payload_ < 4 || staged < 4) return next_bytes_slow(out);
      uint32_t len;
      std::memcpy(&len, at, 4);
      const uint64_t size = uint64_t{len} + kByteRecordOverhead;
      if (len > longest_value_len_ || size > remaining_payload_ || size > staged) return next_bytes_slow(out);
      // The record lies in the staged bytes, so the key's wide load stays inside the buffer and its padding.
      const uint8_t* value = at + 4;
      out.key = exact_bytes_key_wide(value, len);
      out.data = value;
      out.bits = 0;
      std::memcpy(&out.row, value + len, 8);
      out.len = len;
      out.kind = ExactValueKind::Bytes;
      file_.skip(size);
      remaining_payload_ -= size;
    } else {
      if (remaining_payload_ < 16 || staged < 16) return next_numeric_slow(out);
      std::memcpy(&out.bits, at, 8);
      std::memcpy(&out.row, at + 8, 8);
      out.key = exact_numeric_key(kind_, out.bits);
      out.data = nullptr;
      out.len = 0;
      out.kind = kind_;
      file_.skip(16);
      remaining_payload_ -= 16;
    }
    remaining_records_ -= 1;
    return true;
  }
  //! next_view for a numeric run, a block at a time: the staged records that lie wholly in the payload, at least
  //! one, checked as next_view checks each.
  bool next_numeric_block(const uint8_t*& data, size_t& count) {
    if (remaining_records_ == 0) return at_end();
    if (file_.staged() < 16 && remaining_payload_ >= 16) file_.stage(16);
    const size_t staged = std::min<uint64_t>(file_.staged(), remaining_payload_) / 16;
    if (staged == 0) {
      // The record crosses the payload's end or the file's: next_view throws what it finds there.
      ExactRecordView view;
      next_numeric_slow(view);
      std::memcpy(single_, &view.bits, 8);
      std::memcpy(single_ + 8, &view.row, 8);
      data = single_;
      count = 1;
      return true;
    }
    count = static_cast<size_t>(std::min<uint64_t>(staged, remaining_records_));
    data = file_.data();
    file_.skip(16 * count);
    remaining_payload_ -= 16 * count;
    remaining_records_ -= count;
    return true;
  }
  //! After the last record: the payload and the file must end where the header says, and the payload read must
  //! hash to the descriptor's digest.
  [[gnu::noinline]] bool at_end();
  [[gnu::noinline]] bool next_bytes_slow(ExactRecordView& out);
  [[gnu::noinline]] bool next_numeric_slow(ExactRecordView& out);
  //! Fills `out` from the staged bytes and then straight from the file; the end of the file inside the read is
  //! "Exact run is truncated".
  void read_run_bytes(void* out, size_t size);
  //! One little-endian u64, staged first; the end of the file inside it is "Exact run is truncated".
  uint64_t read_run_u64();

  //! Staging padded with kOrderKeyBytes zeroed bytes, so that a key loaded past the staged bytes (then masked
  //! off) stays inside the buffer and never reads indeterminate bytes.
  PositionedReader file_;
  std::unique_ptr<PayloadHash> hash_;  //!< the file's observer over the payload, so it must not move
  Digest32 digest_{};
  ExactValueKind kind_ = ExactValueKind::Unsigned;
  uint64_t remaining_records_ = 0;
  uint64_t remaining_payload_ = 0;
  uint64_t longest_value_len_ = 0;
  //! A value too long for the staging buffer, read whole; never longer than the run's longest value.
  std::string crossing_;
  //! A numeric record read across the staged bytes' end, as next_numeric_block hands it over.
  uint8_t single_[16] = {};

  friend ExactRunReader open_exact_run(const ExactRun& run);
  friend bool read_exact_view(ExactRunReader& reader, ExactRecordView& out);
  friend bool read_numeric_block(ExactRunReader& reader, NumericRecords& out);
};

//! Opens the file and checks every header field against the descriptor (magic, version, kind tag, counts,
//! digest), leaving the reader at the first record.
ExactRunReader open_exact_run(const ExactRun& run);
//! open_exact_run over the list, in order; on a failure the readers opened so far are closed.
std::vector<ExactRunReader> open_exact_runs(std::span<const ExactRun> runs);
//! Views the next record where the reader holds it and returns true, or returns false at the end, which is
//! reported only after the reader proved that the payload and the file end where the header says and that the
//! payload it read hashes to the descriptor's digest. Throws the record CorruptData texts, "Exact run payload
//! checksum is invalid" or Io.
inline bool read_exact_view(ExactRunReader& reader, ExactRecordView& out) { return reader.next_view(out); }
//! For a reader of a numeric run: views its next records where the reader holds them, at least one, and returns
//! true, or returns false at the end, each record and the end checked as read_exact_view checks them. The records
//! live until the reader reads again or is moved.
inline bool read_numeric_block(ExactRunReader& reader, NumericRecords& out) {
  return reader.next_numeric_block(out.data, out.count);
}
//! read_exact_view into an ExactRecord that owns its value.
bool read_exact_record(ExactRunReader& reader, ExactRecord& out);

//! Run files are written through the common 8 KiB file writer.
using RunWriter = FileWriter;

//! Bytes a RunHashStage gathers before hashing them.
inline constexpr size_t kRunHashStageBytes = HashStage::kBytes;

//! The hash stage of a run's payload, which also encodes Bytes records in place. A stage given a writer hands
//! each block, once hashed, to it: records are then encoded once, and the file still receives them front to back.
class RunHashStage : public HashStage {
 public:
  using HashStage::HashStage;
  //! Appends one Bytes record (u32 length, the bytes, u64 row; little-endian), encoded in the stage itself.
  void write_byte_record(const void* data, uint32_t len, uint64_t row) {
    const size_t size = size_t{len} + kByteRecordOverhead;
    uint8_t* out = room(size);
    if (out == nullptr) return write_byte_record_across(data, len, row);
    std::memcpy(out, &len, 4);
    copy_value_bytes(out + 4, static_cast<const uint8_t*>(data), len);
    std::memcpy(out + 4 + len, &row, 8);
    commit(size);
  }
  //! write_byte_record of a value given in two pieces: its first head_len bytes at `head`, and the rest (len -
  //! head_len, at most 8 bytes) leading the big-endian word `chunk`. Each piece is stored straight from where it
  //! is held: putting the value together first and then copying it would read back bytes just stored, and such a
  //! read waits for those stores to complete.
  void write_split_byte_record(const uint8_t* head, uint32_t head_len, uint64_t chunk, uint32_t len, uint64_t row) {
    const size_t size = size_t{len} + kByteRecordOverhead;
    uint8_t* out = room(size);
    if (out == nullptr) return write_split_byte_record_across(head, head_len, chunk, len, row);
    std::memcpy(out, &len, 4);
    copy_value_bytes(out + 4, head, head_len);
    // The chunk's 8 bytes end within the record, since head_len + 8 >= len; the row then covers those past the
    // value.
    const uint64_t chunk_bytes = byte_swap64(chunk);
    std::memcpy(out + 4 + head_len, &chunk_bytes, 8);
    std::memcpy(out + 4 + len, &row, 8);
    commit(size);
  }

 private:
  void write_byte_record_across(const void* data, uint32_t len, uint64_t row);
  void write_split_byte_record_across(const uint8_t* head, uint32_t head_len, uint64_t chunk, uint32_t len,
                                      uint64_t row);
};

//! Writes the whole 60-byte header.
void write_run_header(RunWriter& writer, ExactValueKind kind, uint64_t record_count, uint64_t payload_len,
                      const Digest32& digest);

//! Appends value then row (8 little-endian bytes each) to the stage; returns the record's size.
uint64_t write_fixed_record(RunHashStage& out, uint64_t value, uint64_t row);

}  // namespace qv
