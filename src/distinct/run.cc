#include "distinct/run.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <type_traits>
#include <utility>

namespace qv {

static_assert(std::endian::native == std::endian::little,
              "run files are little-endian and numeric buffers are hashed and written straight from memory");

namespace {

// Verification reads this much per block and tests the cancel flag before each.
constexpr size_t kVerifyBlockBytes = 4096;
static_assert(kRunHashStageBytes % kVerifyBlockBytes == 0);
// Files shorter than this are read: mapping one costs a few system calls and page faults of its own.
constexpr uint64_t kRunMapMinimumBytes = 16384;
// How far reading goes in a mapping before the lease is looked at again: a party waiting for the file waits at
// most this long a read, and a reader keeps about two windows of the file mapped at a time.
constexpr uint64_t kRunMapWindowBytes = 262144;
constexpr uint64_t kPageBytes = 4096;
// Per reader: its 256-byte buffer and the reader and heap-entry state, as the merge users account it.
constexpr uint64_t kReaderMemoryBytes = 368;

EngineError truncated_error() { return corrupt_data_error("Exact run is truncated"); }
EngineError crosses_error() { return corrupt_data_error("Exact run record crosses the payload boundary"); }
EngineError length_mismatch_error() { return corrupt_data_error("Exact run length does not match its header"); }

// Closes a descriptor on every path out of verification and opening.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

int open_for_reading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw io_error_from_errno(errno);
  return fd;
}

void check_file_length(int fd, const ExactRun& run) {
  struct stat info;
  if (::fstat(fd, &info) != 0) throw io_error_from_errno(errno);
  // payload_len + 60 cannot overflow for a descriptor we built, but a wrapped sum must never match by accident.
  if (run.payload_len > UINT64_MAX - kRunHeaderBytes ||
      static_cast<uint64_t>(info.st_size) != run.payload_len + kRunHeaderBytes) {
    throw length_mismatch_error();
  }
}

// One read of up to `size` bytes at `offset`, or -1 with errno set. The file position is never used, so the
// kernel takes no position lock. Outside sanitizer builds the system call is made directly: libc's wrapper is a
// cancellation point, whose bookkeeping costs more than a small read itself; sanitizer builds keep the libc call,
// so the runtime still sees the destination of every read.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_RUN_READS_THROUGH_LIBC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QV_RUN_READS_THROUGH_LIBC 1
#endif
#endif
// The direct call passes the offset in one register, which only 64-bit Linux ABIs do.
#if !defined(QV_RUN_READS_THROUGH_LIBC) && !(defined(__linux__) && defined(__LP64__))
#define QV_RUN_READS_THROUGH_LIBC 1
#endif

ssize_t read_once_at(int fd, void* out, size_t size, uint64_t offset) {
#ifdef QV_RUN_READS_THROUGH_LIBC
  return ::pread(fd, out, size, static_cast<off_t>(offset));
#else
  return static_cast<ssize_t>(::syscall(SYS_pread64, fd, out, size, static_cast<off_t>(offset)));
#endif
}

// Reads up to `size` bytes at `offset`, retrying short reads; returns the number read (less only at the end of
// the file).
size_t read_fully_at(int fd, void* out, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = read_once_at(fd, static_cast<uint8_t*>(out) + done, size - done, offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw io_error_from_errno(errno);
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

void store_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

}  // namespace

ExactValueKind run_kind_from_tag(uint16_t tag) {
  switch (tag & 0xff) {
    case 1: return ExactValueKind::Signed;
    case 2: return ExactValueKind::Unsigned;
    case 3: return ExactValueKind::FloatBits;
    case 4: return ExactValueKind::Bytes;
    default: throw corrupt_data_error("Exact run value kind is invalid");
  }
}

EngineError merge_size_overflow_error() { return corrupt_data_error("Exact merge size overflowed"); }

uint64_t merge_memory_size(std::span<const ExactRun> runs) {
  if (runs.empty()) return 0;
  uint64_t total = 0;
  uint64_t longest = 0;
  for (const ExactRun& run : runs) {
    uint64_t one;
    if (__builtin_add_overflow(kReaderMemoryBytes, run.longest_value_len, &one) ||
        __builtin_add_overflow(total, one, &total)) {
      throw merge_size_overflow_error();
    }
    longest = std::max(longest, run.longest_value_len);
  }
  if (__builtin_add_overflow(total, longest, &total)) throw merge_size_overflow_error();
  return total;
}

void verify_exact_run(const ExactRun& run, const CancelFlag& cancel) {
  FdGuard guard{open_for_reading(run.path())};
  check_file_length(guard.fd, run);
  // Declared after the guard, so it is unmapped before the descriptor closes.
  RunFileMap map;
  map.map(guard.fd, run.file_len());
  // The payload is hashed a stage at a time, so the hasher gets whole chunks many at a time: straight from the
  // mapping, or read block by block into the stage. The flag is tested before each block either way.
  Blake3Hasher hasher;
  std::vector<uint8_t> stage;
  uint64_t remaining = run.payload_len;
  uint64_t offset = kRunHeaderBytes;
  while (remaining > 0) {
    const auto group = static_cast<size_t>(std::min<uint64_t>(remaining, kRunHashStageBytes));
    const uint8_t* bytes = nullptr;
    if (map.view(offset, group, bytes) == group) {
      for (size_t done = 0; done < group; done += kVerifyBlockBytes) cancel.throw_if_set();
    } else {
      if (stage.empty()) stage.resize(kRunHashStageBytes);
      for (size_t done = 0; done < group; done += kVerifyBlockBytes) {
        cancel.throw_if_set();
        const size_t want = std::min(group - done, kVerifyBlockBytes);
        if (read_fully_at(guard.fd, stage.data() + done, want, offset + done) != want) throw truncated_error();
      }
      bytes = stage.data();
    }
    hasher.update(bytes, group);
    offset += group;
    remaining -= group;
  }
  if (hasher.finalize() != run.digest) throw corrupt_data_error("Exact run payload checksum is invalid");
}

void verify_exact_runs(std::span<const ExactRun> runs, const CancelFlag& cancel) {
  for (const ExactRun& run : runs) verify_exact_run(run, cancel);
}

Reservation reserve_merge_memory(std::span<const ExactRun> runs, const ResourceAccount& account) {
  return reserve_bytes(account, merge_memory_size(runs), ResourceKind::Memory);
}

RunFileMap::RunFileMap(RunFileMap&& other) noexcept
    : fd_(other.fd_),
      data_(std::exchange(other.data_, nullptr)),
      length_(other.length_),
      window_begin_(other.window_begin_),
      window_end_(other.window_end_) {}

RunFileMap::~RunFileMap() {
  // The lease goes with the owner's descriptor.
  if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), length_);
}

void RunFileMap::map(int fd, uint64_t length) {
#if defined(F_SETLEASE) && defined(F_SETSIG)
  if (length < kRunMapMinimumBytes || length > SIZE_MAX) return;
  // A lease is asked back with a signal: SIGURG, which is ignored unless the program handles it, instead of the
  // default SIGIO, which would end the process.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return;
  // The file may have changed between its length check and the lease.
  struct stat info;
  void* data = MAP_FAILED;
  if (::fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) == length) {
    data = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
  }
  if (data == MAP_FAILED) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return;
  }
  fd_ = fd;
  data_ = static_cast<const uint8_t*>(data);
  length_ = length;
  window_begin_ = window_end_ = 0;
#else
  // Without read leases a mapping could be cut under a read: the file is read instead.
  (void)fd;
  (void)length;
#endif
}

void RunFileMap::unmap() {
  ::munmap(const_cast<uint8_t*>(data_), length_);
  data_ = nullptr;
  ::fcntl(fd_, F_SETLEASE, F_UNLCK);
}

size_t RunFileMap::view(uint64_t offset, size_t size, const uint8_t*& out) {
  if (data_ == nullptr || offset >= length_) return 0;
  const auto n = static_cast<size_t>(std::min<uint64_t>(size, length_ - offset));
  if (offset < window_begin_ || offset + n > window_end_) {
    if (::fcntl(fd_, F_GETLEASE) != F_RDLCK) {
      unmap();
      return 0;
    }
    const uint64_t begin = offset & ~(kPageBytes - 1);
    // The window left behind leaves this process's mapping (its pages stay cached for the file), so a long
    // file is never mapped in whole at once.
    const uint64_t behind_end = std::min(window_end_, begin);
    if (behind_end > window_begin_) {
      ::madvise(const_cast<uint8_t*>(data_ + window_begin_), behind_end - window_begin_, MADV_DONTNEED);
    }
    window_begin_ = begin;
    window_end_ = std::min(length_, std::max(begin + kRunMapWindowBytes, offset + n));
  }
  out = data_ + offset;
  return n;
}

ExactRunReader::ExactRunReader(ExactRunReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      kind_(other.kind_),
      offset_(other.offset_),
      remaining_records_(other.remaining_records_),
      remaining_payload_(other.remaining_payload_),
      longest_value_len_(other.longest_value_len_),
      buffer_pos_(other.buffer_pos_),
      buffer_len_(other.buffer_len_),
      crossing_(std::move(other.crossing_)),
      map_(std::move(other.map_)) {
  std::memcpy(buffer_, other.buffer_, buffer_len_);
}

ExactRunReader::~ExactRunReader() {
  if (fd_ >= 0) ::close(fd_);
}

size_t ExactRunReader::read_at_position(void* out, size_t size, bool short_view) {
  const uint8_t* mapped = nullptr;
  size_t got = map_.view(offset_, size, mapped);
  if (got != 0 && (got == size || short_view)) {
    std::memcpy(out, mapped, got);
  } else {
    got = read_fully_at(fd_, out, size, offset_);
  }
  offset_ += got;
  return got;
}

bool ExactRunReader::refill() {
  buffer_pos_ = 0;
  // A buffer may end where the mapping does, at the length the file must have; whatever lies past it (bytes that
  // must not be there) is then read from the file.
  buffer_len_ = read_at_position(buffer_, sizeof buffer_, true);
  return buffer_len_ > 0;
}

void ExactRunReader::read_run_bytes(void* out, size_t size) {
  auto* dest = static_cast<uint8_t*>(out);
  size_t available = buffer_len_ - buffer_pos_;
  if (size <= available) {
    std::memcpy(dest, buffer_ + buffer_pos_, size);
    buffer_pos_ += size;
    return;
  }
  std::memcpy(dest, buffer_ + buffer_pos_, available);
  dest += available;
  size -= available;
  buffer_pos_ = buffer_len_ = 0;
  // A long value goes straight into its destination instead of through the small buffer.
  if (size >= sizeof buffer_) {
    if (read_at_position(dest, size, false) != size) throw truncated_error();
    return;
  }
  while (size > 0) {
    if (!refill()) throw truncated_error();
    size_t take = std::min(size, buffer_len_);
    std::memcpy(dest, buffer_, take);
    buffer_pos_ = take;
    dest += take;
    size -= take;
  }
}

uint64_t ExactRunReader::read_run_u64() {
  if (buffer_len_ - buffer_pos_ >= 8) {
    uint64_t v = load_u64(buffer_ + buffer_pos_);
    buffer_pos_ += 8;
    return v;
  }
  uint8_t bytes[8];
  read_run_bytes(bytes, 8);
  return load_u64(bytes);
}

bool ExactRunReader::read_one_more_byte() {
  if (buffer_pos_ < buffer_len_) return true;
  return refill();
}

ExactRunReader open_exact_run(const ExactRun& run) {
  FdGuard guard{open_for_reading(run.path())};
  check_file_length(guard.fd, run);
  ExactRunReader reader(guard.release());
  reader.map_.map(reader.fd_, run.file_len());
  char magic[8];
  reader.read_run_bytes(magic, 8);
  if (std::string_view(magic, 8) != kRunMagic) throw corrupt_data_error("Exact run magic is invalid");
  uint8_t two[2];
  reader.read_run_bytes(two, 2);
  if ((two[0] | (two[1] << 8)) != kRunVersion) throw corrupt_data_error("Exact run version is unsupported");
  reader.read_run_bytes(two, 2);
  ExactValueKind kind = run_kind_from_tag(static_cast<uint16_t>(two[0] | (two[1] << 8)));
  uint64_t record_count = reader.read_run_u64();
  uint64_t payload_len = reader.read_run_u64();
  Digest32 digest;
  reader.read_run_bytes(digest.data(), digest.size());
  if (payload_len != run.payload_len || kind != run.kind || record_count != run.record_count ||
      digest != run.digest) {
    throw corrupt_data_error("Exact run metadata changed after creation");
  }
  reader.remaining_records_ = record_count;
  reader.remaining_payload_ = payload_len;
  reader.kind_ = kind;
  reader.longest_value_len_ = run.longest_value_len;
  return reader;
}

std::vector<ExactRunReader> open_exact_runs(std::span<const ExactRun> runs) {
  std::vector<ExactRunReader> readers;
  readers.reserve(runs.size());
  for (const ExactRun& run : runs) readers.push_back(open_exact_run(run));
  return readers;
}

void read_record_bytes(ExactRunReader& reader, uint32_t len, std::string& out) {
  if (len > reader.remaining_payload_) throw crosses_error();
  out.resize(len);
  reader.read_run_bytes(out.data(), len);
  reader.remaining_payload_ -= len;
}

template <class Out, bool kKeyed>
bool ExactRunReader::read_next(Out& out, ExactOrderKey& key) {
  constexpr bool kView = std::is_same_v<Out, ExactRecordView>;
  if (remaining_records_ == 0) {
    if (remaining_payload_ != 0) throw corrupt_data_error("Exact run record count does not consume its payload");
    if (read_one_more_byte()) throw corrupt_data_error("Exact run contains trailing bytes");
    return false;
  }
  out.kind = kind_;
  if (kind_ == ExactValueKind::Bytes) {
    if (remaining_payload_ < 4) throw crosses_error();
    uint32_t len;
    if (buffer_len_ - buffer_pos_ >= 4) {
      std::memcpy(&len, buffer_ + buffer_pos_, 4);
      buffer_pos_ += 4;
    } else {
      uint8_t length_le[4];
      read_run_bytes(length_le, 4);
      std::memcpy(&len, length_le, 4);
    }
    remaining_payload_ -= 4;
    const uint64_t bound = remaining_payload_ >= 8 ? remaining_payload_ - 8 : 0;
    // The run's own longest value bounds a record, so a valid value of any size the store accepted reads
    // back, while a length the writer never produced is refused before anything is allocated.
    if (len > longest_value_len_ || len > bound) {
      throw corrupt_data_error("Exact run byte length exceeds its bounded payload");
    }
    out.bits = 0;
    // The value and its row lie in the buffer and in the payload that is left (a file that grew after it was
    // opened holds bytes past the payload), or are read in full below.
    if (buffer_len_ - buffer_pos_ >= uint64_t{len} + 8 && remaining_payload_ >= uint64_t{len} + 8) {
      const uint8_t* value = buffer_ + buffer_pos_;
      if constexpr (kView) {
        out.data = value;
        out.len = len;
      } else {
        out.bytes.assign(reinterpret_cast<const char*>(value), len);
      }
      if constexpr (kKeyed) {
        key = buffer_pos_ + kOrderKeyBytes <= sizeof buffer_ ? exact_bytes_key_wide(value, len)
                                                            : exact_bytes_key(value, len);
      }
      out.row = load_u64(value + len);
      buffer_pos_ += size_t{len} + 8;
      remaining_payload_ -= uint64_t{len} + 8;
      remaining_records_ -= 1;
      return true;
    }
    std::string& bytes = [&]() -> std::string& {
      if constexpr (kView) return crossing_;
      else return out.bytes;
    }();
    read_record_bytes(*this, len, bytes);
    if constexpr (kView) {
      out.data = reinterpret_cast<const uint8_t*>(bytes.data());
      out.len = len;
    }
    if constexpr (kKeyed) key = exact_bytes_key(reinterpret_cast<const uint8_t*>(bytes.data()), len);
  } else {
    if constexpr (kView) {
      out.data = nullptr;
      out.len = 0;
    }
    if (remaining_payload_ < 8) throw crosses_error();
    if (remaining_payload_ >= 16 && buffer_len_ - buffer_pos_ >= 16) {
      out.bits = load_u64(buffer_ + buffer_pos_);
      out.row = load_u64(buffer_ + buffer_pos_ + 8);
      if constexpr (kKeyed) key = exact_numeric_key(kind_, out.bits);
      buffer_pos_ += 16;
      remaining_payload_ -= 16;
      remaining_records_ -= 1;
      return true;
    }
    out.bits = read_run_u64();
    remaining_payload_ -= 8;
    if constexpr (kKeyed) key = exact_numeric_key(kind_, out.bits);
  }
  if (remaining_payload_ < 8) throw crosses_error();
  out.row = read_run_u64();
  remaining_payload_ -= 8;
  remaining_records_ -= 1;
  return true;
}

bool read_exact_record(ExactRunReader& reader, ExactRecord& out) {
  ExactOrderKey unused;
  return reader.read_next<ExactRecord, false>(out, unused);
}

bool read_exact_record(ExactRunReader& reader, ExactRecord& out, ExactOrderKey& key) {
  return reader.read_next<ExactRecord, true>(out, key);
}

bool ExactRunReader::read_view_in_full(ExactRecordView& out) { return read_next<ExactRecordView, true>(out, out.key); }

void RunHashStage::hand_over() {
  hasher_.update(buffer_.data(), buffer_.size());
  if (forward_ != nullptr) forward_->write(buffer_.data(), buffer_.size());
  used_ = 0;
}

void RunHashStage::write(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The stage is handed over only when full: every handover is whole chunks, which go to the wide backend.
  while (size > buffer_.size() - used_) {
    const size_t take = buffer_.size() - used_;
    std::memcpy(buffer_.data() + used_, bytes, take);
    bytes += take;
    size -= take;
    used_ = buffer_.size();
    hand_over();
  }
  std::memcpy(buffer_.data() + used_, bytes, size);
  used_ += size;
}

void RunHashStage::write_byte_record_across(const void* data, uint32_t len, uint64_t row) {
  write(&len, 4);
  write(data, len);
  write(&row, 8);
}

void RunHashStage::write_split_byte_record_across(const uint8_t* head, uint32_t head_len, uint64_t chunk,
                                                  uint32_t len, uint64_t row) {
  write(&len, 4);
  write(head, head_len);
  const uint64_t chunk_bytes = __builtin_bswap64(chunk);
  write(&chunk_bytes, len - head_len);
  write(&row, 8);
}

Digest32 RunHashStage::finish() {
  hasher_.update(buffer_.data(), used_);
  if (forward_ != nullptr) forward_->write(buffer_.data(), used_);
  used_ = 0;
  return hasher_.finalize();
}

void write_run_header(RunWriter& writer, ExactValueKind kind, uint64_t record_count, uint64_t payload_len,
                      const Digest32& digest) {
  uint8_t header[kRunHeaderBytes];
  std::memcpy(header, kRunMagic.data(), 8);
  header[8] = static_cast<uint8_t>(kRunVersion);
  header[9] = 0;
  header[10] = static_cast<uint8_t>(run_tag(kind));
  header[11] = 0;
  store_u64(header + 12, record_count);
  store_u64(header + 20, payload_len);
  std::memcpy(header + kRunDigestOffset, digest.data(), digest.size());
  writer.write(header, sizeof header);
}

uint64_t write_fixed_record(RunHashStage& out, uint64_t value, uint64_t row) {
  uint8_t record[16];
  store_u64(record, value);
  store_u64(record + 8, row);
  out.write(record, 16);
  return 16;
}

}  // namespace qv
