#include "diff/partition_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/temp_dir.h"
#include "diff/diff_row.h"
#include "distinct/run.h"
#include "encoding/byte_order.h"
#include "text/utf8.h"

namespace qv {
namespace {

constexpr size_t kReadBufferBytes = 8192;

[[noreturn]] void corrupt(const char* text) { throw corrupt_data_error(text); }
[[noreturn]] void truncated() { corrupt("Diff partition is truncated"); }

uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A file read front to back through an 8 KiB buffer; an early end is "Diff partition is truncated".
class InputFile {
 public:
  explicit InputFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
    if (fd_ < 0) throw io_error_from_errno(errno);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { ::close(fd_); }

  int fd() const { return fd_; }

  //! Up to `size` bytes; fewer only at the end of the file.
  size_t read_some(char* out, size_t size) {
    size_t done = 0;
    while (done < size) {
      if (pos_ == len_ && !fill()) break;
      const size_t n = std::min(size - done, len_ - pos_);
      std::memcpy(out + done, buffer_ + pos_, n);
      pos_ += n;
      done += n;
    }
    return done;
  }
  void read_exact(char* out, size_t size) {
    if (read_some(out, size) != size) truncated();
  }
  uint64_t read_u64() {
    char bytes[8];
    read_exact(bytes, 8);
    return load_u64(bytes);
  }
  void seek(uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) throw io_error_from_errno(errno);
    pos_ = len_ = 0;
  }

 private:
  bool fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw io_error_from_errno(errno);
      }
      pos_ = 0;
      len_ = static_cast<size_t>(got);
      return got > 0;
    }
  }

  int fd_;
  size_t pos_ = 0;
  size_t len_ = 0;
  char buffer_[kReadBufferBytes];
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
  RunHashStage hasher;
  Digest32 schema_digest;
  uint64_t record_count = 0;
  uint64_t payload_length = 0;

  State(int file, const Digest32& digest) : fd(file), writer(file), schema_digest(digest) {}
};

PartitionWriter::PartitionWriter(const std::string& path, const Digest32& schema_digest) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw io_error_from_errno(errno);
  state_ = std::make_unique<State>(fd, schema_digest);
  state_->writer.write_back_early();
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
  s.writer.write(length, 8);
  s.writer.write(body.data(), body.size());
  s.hasher.write(length, 8);
  s.hasher.write(body.data(), body.size());
  if (s.record_count == UINT64_MAX) corrupt("Diff partition record count overflowed");
  ++s.record_count;
  const uint64_t grown = s.payload_length + 8 + n;
  if (grown < s.payload_length || n > UINT64_MAX - 8) corrupt("Diff partition payload length overflowed");
  s.payload_length = grown;
}

void PartitionWriter::finish() {
  State& s = *state_;
  s.writer.flush();
  const Digest32 checksum = s.hasher.finish();
  uint8_t header[kPartitionHeaderBytes];
  std::memcpy(header, kPartitionMagic.data(), 8);
  const uint16_t version = kPartitionVersion;
  const uint16_t header_length = kPartitionHeaderBytes;
  std::memcpy(header + 8, &version, 2);
  std::memcpy(header + 10, &header_length, 2);
  std::memcpy(header + 12, s.schema_digest.data(), 32);
  store_u64(header + 44, s.record_count);
  store_u64(header + 52, s.payload_length);
  std::memcpy(header + 60, checksum.data(), 32);
  s.writer.write_at(0, header, sizeof header);
  s.writer.sync();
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
  uint64_t max_record_bytes = 0;
  uint32_t max_columns = 0;
  uint64_t records_left = 0;
  uint64_t payload_left = 0;
  std::string body;
};

PartitionReader::PartitionReader(const std::string& path, const Digest32& expected_schema_digest,
                                 uint64_t max_record_bytes, uint32_t max_columns)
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
  struct stat info;
  if (::fstat(s.input.fd(), &info) != 0) throw io_error_from_errno(errno);
  if (static_cast<uint64_t>(info.st_size) != kPartitionHeaderBytes + payload_length) {
    corrupt("Diff partition file length is invalid");
  }
  Blake3Hasher hasher;
  char chunk[kReadBufferBytes];
  for (uint64_t left = payload_length; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof chunk));
    s.input.read_exact(chunk, n);
    hasher.update(chunk, n);
    left -= n;
  }
  if (std::memcmp(hasher.finalize().data(), header + 60, 32) != 0) corrupt("Diff partition payload checksum is invalid");
  s.input.seek(kPartitionHeaderBytes);
  s.records_left = record_count;
  s.payload_left = payload_length;
}

PartitionReader::~PartitionReader() = default;

bool PartitionReader::next(PartitionRecord& out) {
  State& s = *state_;
  if (s.records_left == 0) {
    if (s.payload_left != 0) corrupt("Diff partition record count leaves payload bytes");
    char extra;
    if (s.input.read_some(&extra, 1) == 1) corrupt("Diff partition has trailing payload");
    return false;
  }
  const uint64_t n = s.input.read_u64();
  if (n > s.max_record_bytes) corrupt("Diff partition record exceeds max_record_bytes");
  if (n > UINT64_MAX - 8) corrupt("Diff record framing overflowed");
  if (n + 8 > s.payload_left) corrupt("Diff record crosses the partition payload boundary");
  s.body.resize(static_cast<size_t>(n));
  s.input.read_exact(s.body.data(), s.body.size());

  BodyFields fields(s.body, s.max_record_bytes);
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
