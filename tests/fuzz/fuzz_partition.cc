// The diff partition reader ("QVPART02") on a file written from the input. The first bytes pick the record
// bounds and whether the 92-byte header is taken from the input (damaged headers) or written to match the
// payload (count, length and checksum), so that the record checks are reached. Every record handed out is then
// checked independently: its packed values hold exactly value_count entries, their present bytes add up, and
// the display key is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"
#include "diff/diff_row.h"
#include "diff/partition_file.h"
#include "fuzz_input.h"
#include "text/utf8.h"

namespace {

void put_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t load_u64(std::string_view bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

void check_record(const qv::PartitionRecord& record, uint32_t max_columns) {
  using qv::fuzz::property_failed;
  if (record.value_count > max_columns) property_failed("more values than max_columns");
  const auto* display = reinterpret_cast<const uint8_t*>(record.display.data());
  if (qv::utf8_valid_prefix(display, record.display.size()) != record.display.size()) {
    property_failed("a display key that is not UTF-8");
  }
  std::string_view rest = record.values;
  uint64_t present = 0;
  for (uint32_t k = 0; k < record.value_count; ++k) {
    if (rest.size() < 8) property_failed("packed values shorter than their count");
    const uint64_t length = load_u64(rest);
    rest.remove_prefix(8);
    if (length == qv::kNullValueLength) continue;
    if (length > rest.size()) property_failed("a packed value past the record");
    present += length;
    rest.remove_prefix(length);
  }
  if (!rest.empty()) property_failed("packed values longer than their count");
  if (present != record.present_value_bytes) property_failed("present value bytes do not add up");
  // The reader's own cursor must walk the same entries.
  qv::PackedValueCursor cursor(record.values);
  for (uint32_t k = 0; k < record.value_count; ++k) (void)cursor.next();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  static const Digest32 schema_digest = blake3_digest("fuzz columns");
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.u8();
  const bool raw_header = (mode & 0x80) != 0;
  const uint64_t max_record_bytes = (mode & 0x40) != 0 ? in.u64() : in.u16();
  const uint32_t max_columns = (mode & 0x20) != 0 ? in.u32() : in.u8();
  const uint64_t record_count = in.u16();
  std::string header;
  if (raw_header) header = std::string(in.bytes(kPartitionHeaderBytes));
  const std::string payload(in.rest());
  if (!raw_header) {
    header = std::string(kPartitionMagic);
    put_le(header, kPartitionVersion, 2);
    put_le(header, kPartitionHeaderBytes, 2);
    header.append(reinterpret_cast<const char*>(schema_digest.data()), schema_digest.size());
    put_le(header, record_count, 8);
    put_le(header, payload.size(), 8);
    const Digest32 checksum = blake3_digest(payload);
    header.append(reinterpret_cast<const char*>(checksum.data()), checksum.size());
  }
  const std::string path = fuzz::scratch_dir() + "/partition.qvpart";
  fuzz::write_whole_file(path, header + payload);

  try {
    // Bit 0x10: the payload is held in memory and parsed there instead of read twice.
    PartitionReader reader(path, schema_digest, max_record_bytes, max_columns, (mode & 0x10) != 0 ? UINT64_MAX : 0);
    PartitionRecord record;
    uint64_t records = 0;
    while (reader.next(record)) {
      check_record(record, max_columns);
      ++records;
    }
    if (!raw_header && records != record_count) fuzz::property_failed("a clean end after another number of records");
  } catch (const EngineError& error) {
    if (error.code() != ErrorCode::CorruptPartition && error.code() != ErrorCode::Io) {
      fuzz::property_failed("a refusal of another code");
    }
  }
  return 0;
}
