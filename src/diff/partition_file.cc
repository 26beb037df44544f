#include "diff/partition_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "base/error.h"
#include "base/positioned_reader.h"
#include "base/temp_dir.h"
#include "diff/diff_row.h"
#include "hash/hash_stage.h"
#include "text/utf8.h"

namespace qv {
namespace {

// Payloads are read and hashed this much at a time, as the writes go out.
constexpr size_t kReadBufferBytes = PositionedReader::kStagingBytes;

// A partition writer gathers nothing of its own beside its stage, so each hashed block goes out in one write
// of 64 KiB rather than eight of 8 KiB through the file writer's buffer: at 2 M rows a side (bench_diff.py's
// tables, partitioned under 400 MiB) the diff took 2.44 s against 3.19 s (medians of four alternating runs).
constexpr HashStage::Handover kPartitionHandover = HashStage::Handover::Through;

[[noreturn]] void corrupt(const char* text) { throw corrupt_data_error(text); }
[[noreturn]] void truncated() { corrupt("Diff partition is truncated"); }

// A partition file read front to back through the reader's 64 KiB staging buffer; an early end is "Diff partition
// is truncated".
class InputFile {
 public:
  explicit InputFile(const std::string& path) : file_(path) {}

  uint64_t file_size() const { return file_.file_size(); }
  //! Up to `size` bytes; fewer only at the end of the file.
  size_t read_some(char* out, size_t size) { return file_.read(out, size); }
  void read_exact(char* out, size_t size) {
    if (file_.read(out, size) != size) truncated();
  }
  //! `size` bytes in place when the buffer holds them or can be refilled to, else null (read_exact them).
  const char* view(size_t size) {
    if (size > PositionedReader::kStagingBytes) return nullptr;
    if (!file_.stage(size)) truncated();
    const char* out = reinterpret_cast<const char*>(file_.data());
    file_.skip(size);
    return out;
  }
  uint64_t read_u64() {
    char bytes[8];
    read_exact(bytes, 8);
    return load_u64(bytes);
  }
  void seek(uint64_t offset) { file_.seek(offset); }
  void observe(ReadObserver* observer, uint64_t length) { file_.observe(observer, length); }

 private:
  PositionedReader file_;
};

// The payload's hash as a reader reads it again, record by record.
struct PayloadHashing final : ReadObserver {
  Blake3Hasher hasher;
  void take(const uint8_t* data, size_t size) override { hasher.update(data, size); }
};

// The fields of a body, taken front to back.
class BodyFields {
 public:
  BodyFields(std::string_view body, uint64_t max_record_bytes) : rest_(body), max_(max_record_bytes) {}

  uint64_t u64() {
    if (rest_.size() < 8) truncated();
    const uint64_t v = load_u64(rest_.data());
    rest_.remove_prefix(8);
    return v;
  }
  std::string_view take_bytes(uint64_t n) {
    if (n > max_) corrupt("Diff field length exceeds max_record_bytes");
    if (n > rest_.size()) truncated();
    std::string_view out = rest_.substr(0, static_cast<size_t>(n));
    rest_.remove_prefix(static_cast<size_t>(n));
    return out;
  }
  std::string_view fixed(size_t n) {
    if (rest_.size() < n) truncated();
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
  uint64_t max_;
};

}  // namespace

struct PartitionWriter::State {
  int fd = -1;
  FileWriter writer;
  HashStage stage;
  Digest32 schema_digest;

  State(int file, const Digest32& digest)
      : fd(file), writer(file), stage(writer, kPartitionHandover), schema_digest(digest) {}
};

void PartitionWriter::record_count_overflowed() { corrupt("Diff partition record count overflowed"); }
void PartitionWriter::payload_length_overflowed() { corrupt("Diff partition payload length overflowed"); }

PartitionWriter::PartitionWriter(const std::string& path, const Digest32& schema_digest) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw io_error_from_errno(errno);
  state_ = std::make_unique<State>(fd, schema_digest);
  stage_ = &state_->stage;
  // The placeholder is gathered in the file writer, not in the stage, so that the stage holds payload only and
  // hands over whole chunks; each block then goes out with the placeholder's length of the block before in front
  // of it, in one write of 64 KiB at a 64 KiB-aligned offset. Written 92 bytes off that alignment, the page
  // cache held the files in small pages: at 10 M rows a side (bench_diff.py's tables, partitioned) the call
  // took 20.45 s, 4.34 s of it system time, against 18.07 s and 3.23 s aligned (medians of eight alternating
  // runs).
  const char placeholder[kPartitionHeaderBytes] = {};
  state_->writer.write(placeholder, sizeof placeholder);
}

PartitionWriter::~PartitionWriter() {
  if (state_ && state_->fd >= 0) ::close(state_->fd);
}

void PartitionWriter::append(std::string_view body) {
  State& s = *state_;
  char length[8];
  const uint64_t n = body.size();
  std::memcpy(length, &n, 8);
  s.stage.write(length, 8);
  s.stage.write(body.data(), body.size());
  count(n);
}

void PartitionWriter::finish() {
  State& s = *state_;
  const Digest32 checksum = s.stage.finish();
  s.writer.flush();
  uint8_t header[kPartitionHeaderBytes];
  std::memcpy(header, kPartitionMagic.data(), 8);
  const uint16_t version = kPartitionVersion;
  const uint16_t header_length = kPartitionHeaderBytes;
  std::memcpy(header + 8, &version, 2);
  std::memcpy(header + 10, &header_length, 2);
  std::memcpy(header + 12, s.schema_digest.data(), 32);
  store_u64(header + 44, record_count_);
  store_u64(header + 52, payload_length_);
  std::memcpy(header + 60, checksum.data(), 32);
  s.writer.write_at(0, header, sizeof header);
  const int fd = s.fd;
  s.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) throw io_error_from_errno(errno);
  scratch_reservations.clear();
  scratch = std::string();
  scratch_capacity = 0;
}

struct PartitionReader::State {
  explicit State(const std::string& path) : input(path) {}
  InputFile input;
  // A payload too large to hold is verified whole, then hashed again as its records are read, so that bytes
  // changed between the two reads are found before the last record is handed out as the end.
  PayloadHashing reread;
  Digest32 checksum{};
  uint64_t max_record_bytes = 0;
  uint32_t max_columns = 0;
  uint64_t records_left = 0;
  uint64_t payload_left = 0;
  std::string body;
  // A held payload (in `own` or the caller's buffer), and where its next record starts.
  std::unique_ptr<char[]> own;
  const char* held = nullptr;
  const char* next_record = nullptr;
  uint64_t payload_end = 0;  //!< the file offset after the payload
};

PartitionReader::PartitionReader(const std::string& path, const Digest32& expected_schema_digest,
                                 uint64_t max_record_bytes, uint32_t max_columns, uint64_t hold_limit,
                                 PayloadBuffer* buffer)
    : state_(std::make_unique<State>(path)) {
  State& s = *state_;
  s.max_record_bytes = max_record_bytes;
  s.max_columns = max_columns;
  char header[kPartitionHeaderBytes];
  s.input.read_exact(header, 8);
  if (std::string_view(header, 8) != kPartitionMagic) corrupt("Diff partition magic is invalid");
  s.input.read_exact(header + 8, 2);
  uint16_t version;
  std::memcpy(&version, header + 8, 2);
  if (version != kPartitionVersion) corrupt("Diff partition version is unsupported");
  s.input.read_exact(header + 10, 2);
  uint16_t header_length;
  std::memcpy(&header_length, header + 10, 2);
  if (header_length != kPartitionHeaderBytes) corrupt("Diff partition header length is invalid");
  s.input.read_exact(header + 12, kPartitionHeaderBytes - 12);
  if (std::memcmp(header + 12, expected_schema_digest.data(), 32) != 0) {
    corrupt("Diff partition schema digest is invalid");
  }
  const uint64_t record_count = load_u64(header + 44);
  const uint64_t payload_length = load_u64(header + 52);
  if (payload_length > UINT64_MAX - kPartitionHeaderBytes) corrupt("Diff partition file length overflowed");
  if (s.input.file_size() != kPartitionHeaderBytes + payload_length) {
    corrupt("Diff partition file length is invalid");
  }
  Blake3Hasher hasher;
  if (payload_length <= hold_limit) {
    // The file's length was just checked, so this allocation is at most the file's own size (and the hold
    // limit). Each piece is hashed right after it is read, while it is still in cache.
    char* held;
    if (buffer == nullptr) {
      s.own.reset(new char[static_cast<size_t>(payload_length)]);
      held = s.own.get();
    } else {
      if (buffer->capacity < payload_length) {
        // A sixteenth more, so that the next file, about as large, mostly fits (partitions differ by well
        // under that); never past the hold limit.
        const uint64_t room = std::min(hold_limit, payload_length + payload_length / 16);
        buffer->release();
        buffer->bytes.reset(new char[static_cast<size_t>(room)]);
        buffer->capacity = room;
      }
      held = buffer->bytes.get();
    }
    s.input.seek(kPartitionHeaderBytes);
    for (uint64_t done = 0; done < payload_length;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(payload_length - done, kReadBufferBytes));
      s.input.read_exact(held + done, n);
      hasher.update(held + done, n);
      done += n;
    }
    s.held = held;
    s.next_record = held;
    s.payload_end = kPartitionHeaderBytes + payload_length;
  } else {
    for (uint64_t left = payload_length; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kReadBufferBytes));
      hasher.update(s.input.view(n), n);
      left -= n;
    }
  }
  std::memcpy(s.checksum.data(), header + 60, 32);
  if (hasher.finalize() != s.checksum) corrupt("Diff partition payload checksum is invalid");
  if (!s.held) {
    s.input.seek(kPartitionHeaderBytes);
    s.input.observe(&s.reread, payload_length);
  }
  s.records_left = record_count;
  s.payload_left = payload_length;
}

PartitionReader::~PartitionReader() = default;

bool PartitionReader::holds_payload() const { return state_->held != nullptr; }

uint64_t PartitionReader::records_bound() const {
  // The smallest record: its length, the key and display lengths, the digest and the value count.
  constexpr uint64_t kSmallestRecord = 8 + 8 + 8 + 32 + 4;
  return std::min(state_->records_left, state_->payload_left / kSmallestRecord);
}

uint64_t PartitionReader::payload_bytes() const { return state_->payload_left; }

uint64_t PartitionReader::held_bytes() const {
  return state_->held != nullptr ? state_->payload_end - kPartitionHeaderBytes : 0;
}

bool PartitionReader::next(PartitionRecord& out) {
  State& s = *state_;
  if (s.records_left == 0) {
    if (s.payload_left != 0) corrupt("Diff partition record count leaves payload bytes");
    char extra;
    if (s.held) {
      // Nothing was read past the payload yet: look there once.
      s.input.seek(s.payload_end);
    }
    if (s.input.read_some(&extra, 1) == 1) corrupt("Diff partition has trailing payload");
    if (!s.held && s.reread.hasher.finalize() != s.checksum) corrupt("Diff partition payload checksum is invalid");
    return false;
  }
  const char* body;
  uint64_t n;
  if (s.held) {
    // Within the held payload every read below payload_left is in range; beyond it the file ends.
    if (s.payload_left < 8) truncated();
    n = load_u64(s.next_record);
  } else {
    n = s.input.read_u64();
  }
  if (n > s.max_record_bytes) corrupt("Diff partition record exceeds max_record_bytes");
  if (n > UINT64_MAX - 8) corrupt("Diff record framing overflowed");
  if (n + 8 > s.payload_left) corrupt("Diff record crosses the partition payload boundary");
  if (s.held) {
    body = s.next_record + 8;
    s.next_record += 8 + n;
  } else if ((body = s.input.view(static_cast<size_t>(n))) == nullptr) {
    s.body.resize(static_cast<size_t>(n));
    s.input.read_exact(s.body.data(), s.body.size());
    body = s.body.data();
  }

  BodyFields fields(std::string_view(body, static_cast<size_t>(n)), s.max_record_bytes);
  const std::string_view key = fields.take_bytes(fields.u64());
  const std::string_view display = fields.take_bytes(fields.u64());
  if (utf8_valid_prefix(reinterpret_cast<const uint8_t*>(display.data()), display.size()) != display.size()) {
    corrupt("Diff display key is not valid UTF-8");
  }
  const std::string_view digest = fields.fixed(32);
  uint32_t count;
  std::memcpy(&count, fields.fixed(4).data(), 4);
  if (count > s.max_columns) corrupt("Diff value count exceeds max_columns");
  const std::string_view values = fields.rest();
  uint64_t present = 0;  // bounded by the body length
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t length = fields.u64();
    if (length != kNullValueLength) present += fields.take_bytes(length).size();
  }
  if (!fields.rest().empty()) corrupt("Diff record contains trailing bytes");
  out.body = std::string_view(body, static_cast<size_t>(n));
  out.key = key;
  out.display = display;
  std::memcpy(out.digest.data(), digest.data(), 32);
  out.value_count = count;
  out.values = values;
  out.present_value_bytes = present;
  s.records_left -= 1;
  s.payload_left -= n + 8;
  return true;
}

}  // namespace qv
