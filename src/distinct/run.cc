#include "distinct/run.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "base/byte_order.h"
#include "base/checked.h"

namespace qv {

static_assert(std::endian::native == std::endian::little,
              "run files are little-endian and numeric buffers are hashed and written straight from memory");

namespace {

// Per reader, as the merge users account it; the staging buffer is fixed and not charged.
constexpr uint64_t kReaderMemoryBytes = 368;

EngineError truncated_error() { return corrupt_data_error("Exact run is truncated"); }
EngineError crosses_error() { return corrupt_data_error("Exact run record crosses the payload boundary"); }
EngineError length_mismatch_error() { return corrupt_data_error("Exact run length does not match its header"); }
EngineError checksum_error() { return corrupt_data_error("Exact run payload checksum is invalid"); }

void check_file_length(const PositionedReader& file, const ExactRun& run) {
  // payload_len + 60 cannot overflow for a descriptor we built, but a wrapped sum must never match by accident.
  if (run.payload_len > UINT64_MAX - kRunHeaderBytes || file.file_size() != run.payload_len + kRunHeaderBytes) {
    throw length_mismatch_error();
  }
}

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
    if (add_overflows(kReaderMemoryBytes, run.longest_value_len, &one) || add_overflows(total, one, &total)) {
      throw merge_size_overflow_error();
    }
    longest = std::max(longest, run.longest_value_len);
  }
  if (add_overflows(total, longest, &total)) throw merge_size_overflow_error();
  return total;
}

void verify_exact_run(const ExactRun& run, const CancelFlag& cancel) {
  PositionedReader file(run.path());
  check_file_length(file, run);
  // The payload is read and hashed a stage at a time, so the hasher gets whole chunks many at a time, and the
  // flag is tested before each stage: its blocks are read in one call, so the flag cannot be seen between them.
  // Nothing is staged in the reader, so each read goes straight into the stage.
  file.seek(kRunHeaderBytes);
  Blake3Hasher hasher;
  std::vector<uint8_t> stage(static_cast<size_t>(std::min<uint64_t>(run.payload_len, kRunHashStageBytes)));
  uint64_t remaining = run.payload_len;
  while (remaining > 0) {
    const auto group = static_cast<size_t>(std::min<uint64_t>(remaining, kRunHashStageBytes));
    cancel.throw_if_set();
    if (file.read(stage.data(), group) != group) throw truncated_error();
    hasher.update(stage.data(), group);
    remaining -= group;
  }
  if (hasher.finalize() != run.digest) throw checksum_error();
}

void verify_exact_runs(std::span<const ExactRun> runs, const CancelFlag& cancel) {
  for (const ExactRun& run : runs) verify_exact_run(run, cancel);
}

void verify_exact_runs_after_failure(std::span<const ExactRun> runs, const CancelFlag& cancel) {
  try {
    throw;
  } catch (const EngineError& error) {
    if (error.variant() == ErrorVariant::Cancelled) return;
  } catch (...) {
  }
  verify_exact_runs(runs, cancel);
}

Reservation reserve_merge_memory(std::span<const ExactRun> runs, const ResourceAccount& account) {
  return reserve_bytes(account, merge_memory_size(runs), ResourceKind::Memory);
}

ExactRunReader::ExactRunReader(PositionedReader file)
    : file_(std::move(file)), hash_(std::make_unique<PayloadHash>()) {}

void ExactRunReader::read_run_bytes(void* out, size_t size) {
  if (file_.read(out, size) != size) throw truncated_error();
}

uint64_t ExactRunReader::read_run_u64() {
  if (!file_.stage(8)) throw truncated_error();
  const uint64_t v = load_u64(file_.data());
  file_.skip(8);
  return v;
}

bool ExactRunReader::at_end() {
  if (remaining_payload_ != 0) throw corrupt_data_error("Exact run record count does not consume its payload");
  if (file_.stage(1)) throw corrupt_data_error("Exact run contains trailing bytes");
  // Every payload byte has been read from the file by now, so the hasher holds the whole payload as parsed.
  if (hash_->hasher.finalize() != digest_) throw checksum_error();
  return false;
}

bool ExactRunReader::next_numeric_slow(ExactRecordView& out) {
  if (remaining_payload_ < 8) throw crosses_error();
  out.bits = read_run_u64();
  remaining_payload_ -= 8;
  if (remaining_payload_ < 8) throw crosses_error();
  out.row = read_run_u64();
  remaining_payload_ -= 8;
  out.key = exact_numeric_key(kind_, out.bits);
  out.data = nullptr;
  out.len = 0;
  out.kind = kind_;
  remaining_records_ -= 1;
  return true;
}

bool ExactRunReader::next_bytes_slow(ExactRecordView& out) {
  if (remaining_payload_ < 4) throw crosses_error();
  if (!file_.stage(4)) throw truncated_error();
  uint32_t len;
  std::memcpy(&len, file_.data(), 4);
  file_.skip(4);
  remaining_payload_ -= 4;
  const uint64_t bound = remaining_payload_ >= 8 ? remaining_payload_ - 8 : 0;
  // The run's own longest value bounds a record, so a valid value of any size the store accepted reads back,
  // while a length the writer never produced is refused before anything is allocated.
  if (len > longest_value_len_ || len > bound) {
    throw corrupt_data_error("Exact run byte length exceeds its bounded payload");
  }
  // Only a length of 0 passes the bound without room for the row.
  if (remaining_payload_ < 8) throw crosses_error();
  const size_t size = size_t{len} + 8;
  if (size <= kRunStagingBytes) {
    if (!file_.stage(size)) throw truncated_error();
    const uint8_t* value = file_.data();
    out.key = exact_bytes_key_wide(value, len);
    out.data = value;
    out.row = load_u64(value + len);
    file_.skip(size);
  } else {
    crossing_.resize(len);
    read_run_bytes(crossing_.data(), len);
    out.data = reinterpret_cast<const uint8_t*>(crossing_.data());
    out.key = exact_bytes_key(out.data, len);
    out.row = read_run_u64();
  }
  out.bits = 0;
  out.len = len;
  out.kind = ExactValueKind::Bytes;
  remaining_payload_ -= size;
  remaining_records_ -= 1;
  return true;
}

ExactRunReader open_exact_run(const ExactRun& run) {
  PositionedReader file(run.path(), kOrderKeyBytes);
  check_file_length(file, run);
  // The header is read on its own, so the first record's read stages the payload from the file as it is then.
  uint8_t header[kRunHeaderBytes];
  const size_t got = file.read(header, sizeof header);
  // Each field is taken in turn; one the file ends inside is a truncation, found only once the fields before
  // it passed.
  auto field = [got](size_t offset, size_t size) {
    if (offset + size > got) throw truncated_error();
  };
  field(0, 8);
  if (std::string_view(reinterpret_cast<const char*>(header), 8) != kRunMagic) {
    throw corrupt_data_error("Exact run magic is invalid");
  }
  field(8, 2);
  if ((header[8] | (header[9] << 8)) != kRunVersion) throw corrupt_data_error("Exact run version is unsupported");
  field(10, 2);
  const ExactValueKind kind = run_kind_from_tag(static_cast<uint16_t>(header[10] | (header[11] << 8)));
  field(12, 8);
  const uint64_t record_count = load_u64(header + 12);
  field(20, 8);
  const uint64_t payload_len = load_u64(header + 20);
  field(kRunDigestOffset, 32);
  Digest32 digest;
  std::memcpy(digest.data(), header + kRunDigestOffset, digest.size());
  if (payload_len != run.payload_len || kind != run.kind || record_count != run.record_count ||
      digest != run.digest) {
    throw corrupt_data_error("Exact run metadata changed after creation");
  }
  ExactRunReader reader(std::move(file));
  // Every payload byte the reader reads from here on is hashed once, in file order.
  reader.file_.observe(reader.hash_.get(), payload_len);
  reader.digest_ = digest;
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

bool read_exact_record(ExactRunReader& reader, ExactRecord& out) {
  ExactRecordView view;
  if (!read_exact_view(reader, view)) return false;
  out.kind = view.kind;
  out.bits = view.bits;
  if (view.len != 0) {
    out.bytes.assign(reinterpret_cast<const char*>(view.data), view.len);
  } else {
    out.bytes.clear();
  }
  out.row = view.row;
  return true;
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
  const uint64_t chunk_bytes = byte_swap64(chunk);
  write(&chunk_bytes, len - head_len);
  write(&row, 8);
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
