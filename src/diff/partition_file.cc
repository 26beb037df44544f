/*
 * Writes the blocks of a diff partition file and reads them back, checking each one. A writer
 * seals a block in memory with seal_block, then passes sealed blocks to append_blocks, which
 * writes header and payload straight from the caller's buffers. PartitionFileReader later walks
 * the file with the same identity and the block sizes the writer kept. Both directions compute the
 * checksum in block_checksum, so the hashed layout has one definition. The block index is not
 * stored in a block: seal_block and read_block must count blocks alike, from zero.
 */
#include "diff/partition_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/temp_dir.h"
#include "diff/varint.h"

namespace qv {
namespace {

[[noreturn]] void corrupt(const char* text) { throw corrupt_data_error(text); }

// The offsets of the header fields.
constexpr size_t kVersionAt = 8;
constexpr size_t kHeaderLengthAt = 10;
constexpr size_t kSchemaAt = 16;
constexpr size_t kPayloadAt = 48;
constexpr size_t kRecordsAt = 56;
// Also the number of header bytes that are hashed: the stored checksum starts right after them and
// so is not part of its own input.
constexpr size_t kChecksumAt = 64;

Digest32 block_checksum(const char* header, const char* payload, uint64_t size, const BlockIdentity& identity,
                        uint64_t index) {
  Blake3Hasher hasher;
  uint8_t place[16];
  store_u64(place, identity.file_id);
  store_u64(place + 8, index);
  hasher.update(place, sizeof place);
  hasher.update(header, kChecksumAt);
  hasher.update(payload, static_cast<size_t>(size));
  return hasher.finalize();
}

}  // namespace

// The payload must stay unchanged from here until append_blocks has written it, since the block
// holds only a pointer to it.
void seal_block(BlockWrite& block, uint64_t records, const BlockIdentity& identity, uint64_t index) {
  char* header = block.header;
  std::memcpy(header, kPartitionMagic.data(), 8);
  const uint16_t version = kPartitionVersion;
  const uint16_t header_length = kBlockHeaderBytes;
  std::memcpy(header + kVersionAt, &version, 2);
  std::memcpy(header + kHeaderLengthAt, &header_length, 2);
  // The header array has no initializer, so without this stray memory would enter both the
  // checksum and the file.
  std::memset(header + 12, 0, 4);
  std::memcpy(header + kSchemaAt, identity.schema_digest.data(), 32);
  store_u64(reinterpret_cast<uint8_t*>(header + kPayloadAt), block.size);
  store_u64(reinterpret_cast<uint8_t*>(header + kRecordsAt), records);
  // Comes last of the fields, because the hash covers all the header bytes set above.
  const Digest32 checksum = block_checksum(header, block.payload, block.size, identity, index);
  std::memcpy(header + kChecksumAt, checksum.data(), 32);
}

void append_blocks(const std::string& path, bool create, const BlockWrite* blocks, size_t count) {
  // Creating fails if the name exists, appending fails if it doesn't; O_APPEND puts the blocks
  // after those of earlier calls.
  const int flags = create ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                           : O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) throw io_error_from_errno(errno);
  // Each block is its header and its payload; they are gathered into writes of up to 64 parts, and a short
  // write goes on from where it stopped.
  constexpr size_t kMaxGather = 64;
  // Part 2k is the header of block k and part 2k + 1 its payload.
  const size_t parts = 2 * count;
  const auto part = [&](size_t i) {
    const BlockWrite& block = blocks[i / 2];
    return i % 2 == 0 ? std::string_view(block.header, kBlockHeaderBytes)
                      : std::string_view(block.payload, static_cast<size_t>(block.size));
  };
  struct iovec pieces[kMaxGather];
  size_t next = 0;
  size_t skip = 0;  // bytes of part `next` already written
  while (next < parts) {
    size_t n = 0;
    for (size_t i = next; i < parts && n < kMaxGather; ++i, ++n) {
      const std::string_view bytes = part(i).substr(i == next ? skip : 0);
      pieces[n].iov_base = const_cast<char*>(bytes.data());
      pieces[n].iov_len = bytes.size();
    }
    const ssize_t wrote = ::writev(fd, pieces, static_cast<int>(n));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw io_error_from_errno(err);
    }
    size_t left = static_cast<size_t>(wrote);
    // Steps over the parts written in full. With payloads of 100 and 50 bytes the parts are 96,
    // 100, 96 and 50; a write of 150 finishes part 0 and leaves next = 1, skip = 54. An empty
    // payload is passed too, since 0 >= 0.
    while (next < parts && left >= part(next).size() - skip) {
      left -= part(next).size() - skip;
      skip = 0;
      ++next;
    }
    skip += left;
  }
  if (::close(fd) != 0 && errno != EINTR) throw io_error_from_errno(errno);
}

PartitionFileReader::PartitionFileReader(const std::string& path, const BlockIdentity& identity,
                                         std::vector<uint64_t> block_sizes, uint64_t max_record_bytes,
                                         RecordCheck check)
    : identity_(identity), block_sizes_(std::move(block_sizes)), max_record_bytes_(max_record_bytes),
      check_(std::move(check)) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) throw io_error_from_errno(errno);
  struct stat info;
  if (::fstat(fd_, &info) != 0) throw io_error_from_errno(errno);
  // The sizes include the headers: payloads of 100 and 50 bytes need a file of 196 + 146 = 342
  // bytes.
  uint64_t expected = 0;
  for (uint64_t size : block_sizes_) expected += size;
  if (static_cast<uint64_t>(info.st_size) != expected) corrupt("Diff partition file length is invalid");
}

PartitionFileReader::~PartitionFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Call only while blocks_left() is not zero. The position moves on only after every check has
// passed, and the returned view lives as long as `out`.
std::string_view PartitionFileReader::read_block(char* out, uint64_t& records) {
  const uint64_t size = block_sizes_[next_];
  for (uint64_t done = 0; done < size;) {
    const ssize_t got = ::pread(fd_, out + done, static_cast<size_t>(size - done), static_cast<off_t>(offset_ + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno);
    }
    // End of file before the block is full means the file became shorter after the constructor
    // measured it.
    if (got == 0) corrupt("Diff partition is truncated");
    done += static_cast<uint64_t>(got);
  }
  // Must precede the header reads and the subtractions below, which would wrap for a smaller size.
  if (size < kBlockHeaderBytes) corrupt("Diff partition is truncated");
  if (std::memcmp(out, kPartitionMagic.data(), 8) != 0) corrupt("Diff partition magic is invalid");
  uint16_t version;
  uint16_t header_length;
  std::memcpy(&version, out + kVersionAt, 2);
  std::memcpy(&header_length, out + kHeaderLengthAt, 2);
  if (version != kPartitionVersion) corrupt("Diff partition version is unsupported");
  if (header_length != kBlockHeaderBytes) corrupt("Diff partition header length is invalid");
  if (std::memcmp(out + kSchemaAt, identity_.schema_digest.data(), 32) != 0) {
    corrupt("Diff partition schema digest is invalid");
  }
  const uint64_t payload = load_u64(out + kPayloadAt);
  records = load_u64(out + kRecordsAt);
  // For a block of 196 bytes the payload must be 100: 110 counts as truncated, 90 as trailing.
  // Past both tests, the hash stays within the bytes read.
  if (payload > size - kBlockHeaderBytes) corrupt("Diff partition is truncated");
  if (payload != size - kBlockHeaderBytes) corrupt("Diff partition has trailing payload");
  const Digest32 checksum = block_checksum(out, out + kBlockHeaderBytes, payload, identity_, next_);
  if (std::memcmp(out + kChecksumAt, checksum.data(), 32) != 0) corrupt("Diff partition payload checksum is invalid");
  // The framing of every record, then the caller's check of each.
  const char* p = out + kBlockHeaderBytes;
  const char* end = p + payload;
  uint64_t seen = 0;
  while (p < end) {
    uint64_t length;
    if (!read_varint(p, end, length)) corrupt("Diff record framing overflowed");
    if (length > max_record_bytes_) corrupt("Diff partition record exceeds max_record_bytes");
    // Compares with the bytes left instead of advancing p first, so a huge length cannot carry p
    // past `end`.
    if (length > static_cast<uint64_t>(end - p)) corrupt("Diff record crosses the partition payload boundary");
    // Tested before check_, so a record beyond the header's count is refused without reaching the
    // caller; too few records are caught after the loop.
    if (seen == records) corrupt("Diff partition record count leaves payload bytes");
    check_(std::string_view(p, static_cast<size_t>(length)));
    p += length;
    ++seen;
  }
  if (seen != records) corrupt("Diff partition is truncated");
  offset_ += size;
  ++next_;
  return std::string_view(out + kBlockHeaderBytes, static_cast<size_t>(payload));
}

}  // namespace qv
