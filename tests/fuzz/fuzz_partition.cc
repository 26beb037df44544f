// The diff partition reader ("QVPART03") on a file of blocks written from the input, with the record checks of
// a side's layout (an Int64 key, or a list key whose display the records keep; a text and a list value). The
// first byte picks the layout, the record bound, the number of blocks and whether each block's header comes from
// the input (damaged headers) or is sealed to match its payload, so that the record checks are reached. Every
// record handed out is then used as the merge uses it: its parts read, its key bytes built and measured, its
// display rendered and its values compared.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diff/diff_row.h"
#include "diff/partition_file.h"
#include "fuzz_input.h"

namespace {

qv::arrow::Schema side_schema() {
  using qv::arrow::TypeId;
  qv::arrow::Schema schema;
  qv::arrow::DataType list{TypeId::List};
  list.children.push_back(qv::arrow::Field{"item", qv::arrow::DataType{TypeId::Int64}});
  schema.fields.push_back(qv::arrow::Field{"id", qv::arrow::DataType{TypeId::Int64}});
  schema.fields.push_back(qv::arrow::Field{"v", qv::arrow::DataType{TypeId::Utf8}});
  schema.fields.push_back(qv::arrow::Field{"l", list});
  return schema;
}

void use_record(const qv::DiffRowLayout& layout, const char* at) {
  const qv::DiffRecord record = qv::read_record(at, layout.keeps_display());
  std::string key_bytes;
  layout.append_key_bytes(record.key, key_bytes);
  if (key_bytes.size() != layout.key_bytes_size(record.key)) qv::fuzz::property_failed("key bytes of two sizes");
  (void)layout.display(record);
  std::vector<uint32_t> changed;
  layout.changed_column_indexes(record.values, record.values, changed);
  if (!changed.empty()) qv::fuzz::property_failed("a record that differs from itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv;
  static const arrow::Schema schema = side_schema();
  static const DiffRowLayout int_key(schema, {0});
  static const DiffRowLayout list_key(schema, {2});
  const BlockIdentity identity{blake3_digest("fuzz columns"), 3};
  fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.u8();
  const DiffRowLayout& layout = (mode & 0x40) != 0 ? list_key : int_key;
  const uint64_t max_record_bytes = (mode & 0x20) != 0 ? in.u64() : in.u16();
  const size_t block_count = 1 + (mode & 3);

  std::string file;
  std::vector<uint64_t> sizes;
  for (size_t b = 0; b < block_count && !in.empty(); ++b) {
    BlockWrite block;
    const bool raw = (mode & 0x80) != 0 && (in.u8() & 1) != 0;
    if (raw) in.fill(block.header, kBlockHeaderBytes);
    const uint64_t records = in.u16();
    const std::string payload(in.bytes(in.u16()));
    block.payload = payload.data();
    block.size = payload.size();
    if (!raw) seal_block(block, records, identity, b);
    file.append(block.header, kBlockHeaderBytes);
    file += payload;
    // A raw block may also claim another size than it has.
    sizes.push_back(raw && (mode & 0x10) != 0 ? in.u16() : block_disk_bytes(payload.size()));
  }
  const std::string path = fuzz::scratch_dir() + "/partition.qvpart";
  fuzz::write_whole_file(path, file);

  try {
    PartitionFileReader reader(path, identity, sizes, max_record_bytes,
                               [&layout](std::string_view record) { layout.check_record(record); });
    while (reader.blocks_left() > 0) {
      std::string buffer(reader.next_block_bytes(), '\0');
      uint64_t records = 0;
      const std::string_view payload = reader.read_block(buffer.data(), records);
      uint64_t seen = 0;
      for (const char* p = payload.data(); p < payload.data() + payload.size(); p += record_size(p)) {
        use_record(layout, p);
        ++seen;
      }
      if (seen != records) fuzz::property_failed("a block of another number of records");
    }
  } catch (const EngineError& error) {
    if (error.code() != ErrorCode::CorruptPartition && error.code() != ErrorCode::Io) {
      fuzz::property_failed("a refusal of another code");
    }
  }
  return 0;
}
