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
// once through an 8 KiB buffer, flushed to stable storage and never written again. The ExactRun descriptor owns
// the file and its temporary-storage reservation; dropping it deletes both.
//
// Nothing on disk is trusted. Every user of a run list first verifies each run whole against its descriptor
// (length and BLAKE3 of the payload), then reserves the readers' memory (merge_memory_size), then opens the
// runs (every header field checked against the descriptor) and only then reads records, each checked against
// the payload that is left. A Bytes record is bounded by the run's own longest value, known from its descriptor.
//
// Thread safety: a descriptor may be read by several readers at once; one reader is used by one thread.
#pragma once

#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/copy_bytes.h"
#include "base/error.h"
#include "base/file_writer.h"
#include "base/resource.h"
#include "base/temp_dir.h"
#include "distinct/value.h"
#include "hash/blake3.h"

namespace qv {

static_assert(std::endian::native == std::endian::little, "run records are little-endian and staged as they lie");

inline constexpr std::string_view kRunMagic = "QVRUN001";
inline constexpr uint16_t kRunVersion = 1;
inline constexpr uint64_t kRunHeaderBytes = 60;
inline constexpr uint64_t kRunDigestOffset = 28;
//! Bytes of one Bytes record besides its value: the u32 length and the u64 row.
inline constexpr uint64_t kByteRecordOverhead = 12;
inline constexpr size_t kRunWriteBufferBytes = kFileWriteBufferBytes;
inline constexpr size_t kRunReadBufferBytes = 256;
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

  const std::string& path() const { return file.path(); }
  uint64_t file_len() const { return payload_len + kRunHeaderBytes; }
};

//! CorruptData "Exact merge size overflowed".
EngineError merge_size_overflow_error();

//! Reader memory over a run list: 368 bytes plus `longest_value_len` per run, plus once the largest
//! `longest_value_len`; 0 for an empty list. Throws merge_size_overflow_error when the sum passes u64.
uint64_t merge_memory_size(std::span<const ExactRun> runs);

//! Rereads the payload in 4,096-byte blocks (the flag tested before each) and compares its BLAKE3 with the
//! descriptor's digest. Throws Io, Cancelled or the CorruptData texts of the length, truncation and checksum.
void verify_exact_run(const ExactRun& run, const CancelFlag& cancel);
//! verify_exact_run over the list, in order.
void verify_exact_runs(std::span<const ExactRun> runs, const CancelFlag& cancel);
//! Reserves merge_memory_size(runs) bytes of memory on `account`.
Reservation reserve_merge_memory(std::span<const ExactRun> runs, const ResourceAccount& account);

//! A record as its reader holds it, with its exact_order_key: `data` points into the reader's buffer, or, for a
//! record that crossed the buffer's end, into storage of the reader's own. It lives until the reader reads again
//! or is moved.
struct ExactRecordView {
  ExactOrderKey key = 0;
  const uint8_t* data = nullptr;  //!< Bytes: the value's `len` bytes
  uint64_t bits = 0;              //!< numeric kinds
  uint64_t row = 0;
  uint32_t len = 0;               //!< 0 for the numeric kinds
  ExactValueKind kind = ExactValueKind::Unsigned;
};

//! A run file mapped for reading while a read lease is held on it, so that records are taken from memory
//! instead of by a system call per buffer. The lease makes any other open of the file for writing, and any
//! truncation, wait until it is let go, so mapped pages cannot vanish under a read (a read of a truncated
//! mapping would end the process). It is looked at each time reading enters a new window: once someone waits
//! for it, the mapping is dropped and the lease let go, and reads go to the file again, which then see whatever
//! the other party did, as they would have without the mapping. Without a lease (the file open for writing
//! somewhere, a file system without leases) nothing is mapped. The descriptor stays its owner's; the lease ends
//! when the owner closes it.
class RunFileMap {
 public:
  RunFileMap() = default;
  RunFileMap(const RunFileMap&) = delete;
  RunFileMap& operator=(const RunFileMap&) = delete;
  RunFileMap(RunFileMap&& other) noexcept;
  RunFileMap& operator=(RunFileMap&&) = delete;
  ~RunFileMap();

  //! Maps the open file `fd`, of `length` bytes, when it is long enough to pay for it, a lease is granted and
  //! the file still has that length under the lease; otherwise leaves nothing mapped.
  void map(int fd, uint64_t length);
  bool mapped() const { return data_ != nullptr; }
  //! Sets `out` to the mapped bytes at `offset` and returns how many of the `size` asked for it holds (fewer
  //! only at the mapped length's end), or returns 0 when they are to be read from the file.
  size_t view(uint64_t offset, size_t size, const uint8_t*& out);

 private:
  void unmap();
  int fd_ = -1;
  const uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
  //! The bytes that may be read without looking at the lease again.
  uint64_t window_begin_ = 0;
  uint64_t window_end_ = 0;
};

//! An open run read front to back through a 256-byte buffer. Move-only: it owns the file handle.
class ExactRunReader {
 public:
  ExactRunReader(const ExactRunReader&) = delete;
  ExactRunReader& operator=(const ExactRunReader&) = delete;
  ExactRunReader(ExactRunReader&& other) noexcept;
  ExactRunReader& operator=(ExactRunReader&& other) = delete;
  ~ExactRunReader();

  uint64_t remaining_records() const { return remaining_records_; }
  uint64_t remaining_payload() const { return remaining_payload_; }
  ExactValueKind kind() const { return kind_; }
  //! Whether reads are still taken from a mapping of the file (RunFileMap).
  bool mapped() const { return map_.mapped(); }

 private:
  explicit ExactRunReader(int fd) : fd_(fd) {}
  //! Fills `out` completely; the end of the file inside the read is "Exact run is truncated".
  void read_run_bytes(void* out, size_t size);
  uint64_t read_run_u64();
  //! One byte if the file has one more, for the trailing-bytes check.
  bool read_one_more_byte();
  bool refill();
  //! Up to `size` bytes at the read position, from the mapping or the file, moving the position past them; fewer
  //! only at the end of the file, or with `short_view` where the mapping ends.
  size_t read_at_position(void* out, size_t size, bool short_view);
  //! The next record when it lies wholly in the buffer with room for a wide key load, checked as read_next checks
  //! it; false, with nothing changed, when read_next must decide (an error, the end, a refill).
  bool view_in_buffer(ExactRecordView& out) {
    if (remaining_records_ == 0) return false;
    const uint8_t* at = buffer_ + buffer_pos_;
    const size_t available = buffer_len_ - buffer_pos_;
    if (kind_ == ExactValueKind::Bytes) {
      // The length and the wide key load stay inside the array. A length read past the buffered bytes (stale or
      // zero) fails the size test: fewer than 4 bytes are then buffered, and every record is at least 12 bytes.
      if (buffer_pos_ + 4 + kOrderKeyBytes > sizeof buffer_) return false;
      uint32_t len;
      std::memcpy(&len, at, 4);
      const uint64_t size = uint64_t{len} + kByteRecordOverhead;
      if (len > longest_value_len_ || size > remaining_payload_ || size > available) return false;
      const uint8_t* value = at + 4;
      out.key = exact_bytes_key_wide(value, len);
      out.data = value;
      out.bits = 0;
      std::memcpy(&out.row, value + len, 8);
      out.len = len;
      out.kind = ExactValueKind::Bytes;
      buffer_pos_ += size;
      remaining_payload_ -= size;
    } else {
      if (available < 16 || remaining_payload_ < 16) return false;
      std::memcpy(&out.bits, at, 8);
      std::memcpy(&out.row, at + 8, 8);
      out.key = exact_numeric_key(kind_, out.bits);
      out.data = nullptr;
      out.len = 0;
      out.kind = kind_;
      buffer_pos_ += 16;
      remaining_payload_ -= 16;
    }
    remaining_records_ -= 1;
    return true;
  }
  bool read_view_in_full(ExactRecordView& out);
  //! read_exact_record into an ExactRecord (kKeyed also gives its exact_order_key, taken from the buffer where it
  //! lies) or read_exact_view into an ExactRecordView: one decoding, so both check the same things in one order.
  template <class Out, bool kKeyed>
  bool read_next(Out& out, ExactOrderKey& key);

  int fd_ = -1;
  ExactValueKind kind_ = ExactValueKind::Unsigned;
  //! Where in the file the next read starts: reads are positioned, so the file's own position is never used.
  uint64_t offset_ = 0;
  uint64_t remaining_records_ = 0;
  uint64_t remaining_payload_ = 0;
  uint64_t longest_value_len_ = 0;
  size_t buffer_pos_ = 0;
  size_t buffer_len_ = 0;
  // Zeroed once, so that a key loaded past the buffered bytes (then masked off) never reads indeterminate bytes.
  uint8_t buffer_[kRunReadBufferBytes] = {};
  //! A viewed record that crossed the buffer's end, read whole; never longer than the run's longest value.
  std::string crossing_;
  RunFileMap map_;

  friend ExactRunReader open_exact_run(const ExactRun& run);
  friend bool read_exact_record(ExactRunReader& reader, ExactRecord& out);
  friend bool read_exact_record(ExactRunReader& reader, ExactRecord& out, ExactOrderKey& key);
  friend bool read_exact_view(ExactRunReader& reader, ExactRecordView& out);
  friend void read_record_bytes(ExactRunReader& reader, uint32_t len, std::string& out);
};

//! Opens the file and checks every header field against the descriptor (magic, version, kind tag, counts,
//! digest), leaving the reader at the first record.
ExactRunReader open_exact_run(const ExactRun& run);
//! open_exact_run over the list, in order; on a failure the readers opened so far are closed.
std::vector<ExactRunReader> open_exact_runs(std::span<const ExactRun> runs);
//! Reads the next record into `out` and returns true, or returns false at the end, which is reported only after
//! the reader proved that the payload and the file end where the header says. Throws the record CorruptData
//! texts or Io.
bool read_exact_record(ExactRunReader& reader, ExactRecord& out);
//! read_exact_record, also setting `key` to the record's exact_order_key.
bool read_exact_record(ExactRunReader& reader, ExactRecord& out, ExactOrderKey& key);
//! read_exact_record without copying the value: `out` views the record where the reader holds it.
inline bool read_exact_view(ExactRunReader& reader, ExactRecordView& out) {
  return reader.view_in_buffer(out) || reader.read_view_in_full(out);
}
//! The `len` bytes of a Bytes record, within the payload left.
void read_record_bytes(ExactRunReader& reader, uint32_t len, std::string& out);

//! Run files are written through the common 8 KiB file writer.
using RunWriter = FileWriter;

//! Bytes a RunHashStage gathers before hashing them: enough whole chunks for every lane of the widest backend.
inline constexpr size_t kRunHashStageBytes = 65536;

//! Stages small pieces in kRunHashStageBytes before handing them to the hasher, so per-record hashing stays
//! cheap and whole chunks are hashed many at a time. A stage given a writer also hands each block, once hashed,
//! to that writer: records are then encoded once, and the file still receives them front to back through it.
class RunHashStage {
 public:
  RunHashStage() : buffer_(kRunHashStageBytes) {}
  explicit RunHashStage(RunWriter& forward) : RunHashStage() { forward_ = &forward; }
  void write(const void* data, size_t size);
  //! Appends one Bytes record (u32 length, the bytes, u64 row; little-endian), encoded in the stage itself.
  void write_byte_record(const void* data, uint32_t len, uint64_t row) {
    const size_t size = size_t{len} + kByteRecordOverhead;
    if (size > buffer_.size() - used_) return write_byte_record_across(data, len, row);
    uint8_t* out = buffer_.data() + used_;
    std::memcpy(out, &len, 4);
    copy_value_bytes(out + 4, static_cast<const uint8_t*>(data), len);
    std::memcpy(out + 4 + len, &row, 8);
    used_ += size;
  }
  //! write_byte_record of a value given in two pieces: its first head_len bytes at `head`, and the rest (len -
  //! head_len, at most 8 bytes) leading the big-endian word `chunk`. Each piece is stored straight from where it
  //! is held: putting the value together first and then copying it would read back bytes just stored, and such a
  //! read waits for those stores to complete.
  void write_split_byte_record(const uint8_t* head, uint32_t head_len, uint64_t chunk, uint32_t len, uint64_t row) {
    const size_t size = size_t{len} + kByteRecordOverhead;
    if (size > buffer_.size() - used_) return write_split_byte_record_across(head, head_len, chunk, len, row);
    uint8_t* out = buffer_.data() + used_;
    std::memcpy(out, &len, 4);
    copy_value_bytes(out + 4, head, head_len);
    // The chunk's 8 bytes end within the record, since head_len + 8 >= len; the row then covers those past the
    // value.
    const uint64_t chunk_bytes = __builtin_bswap64(chunk);
    std::memcpy(out + 4 + head_len, &chunk_bytes, 8);
    std::memcpy(out + 4 + len, &row, 8);
    used_ += size;
  }
  //! Hashes (and hands on) what is staged and returns the digest of everything written.
  Digest32 finish();

 private:
  void write_byte_record_across(const void* data, uint32_t len, uint64_t row);
  void write_split_byte_record_across(const uint8_t* head, uint32_t head_len, uint64_t chunk, uint32_t len,
                                      uint64_t row);
  //! Hashes the full stage and hands it on.
  void hand_over();

  Blake3Hasher hasher_;
  RunWriter* forward_ = nullptr;
  size_t used_ = 0;
  std::vector<uint8_t> buffer_;
};

//! Writes the whole 60-byte header.
void write_run_header(RunWriter& writer, ExactValueKind kind, uint64_t record_count, uint64_t payload_len,
                      const Digest32& digest);

//! Appends value then row (8 little-endian bytes each) to the stage; returns the record's size.
uint64_t write_fixed_record(RunHashStage& out, uint64_t value, uint64_t row);

}  // namespace qv
