/*
 * Writes an Arrow IPC file of Utf8 columns in which each row becomes its own record batch. The
 * constructor emits the magic and the schema message, write_row appends one batch and records its
 * block, and finish writes the end marker and a footer listing those blocks. All output passes
 * through put, which advances position_, and block offsets are read from that counter. Call finish
 * once, after the last row, since the footer is what lets a reader find the batches.
 */
#include "arrow/ipc_file_writer.h"

#include <cstring>
#include <memory>

#include "arrow/flatbuffer.h"
#include "base/error.h"

namespace qv::arrow {
namespace {

constexpr size_t kAlignment = 64;
constexpr char kMagic[] = "ARROW1";

// Flatbuffer numbers of the IPC schema.
constexpr uint64_t kMetadataV5 = 4;
constexpr uint64_t kHeaderSchema = 1;
constexpr uint64_t kHeaderRecordBatch = 3;
constexpr uint64_t kTypeUtf8 = 5;

// Rounds up to a multiple of 64: 0 stays 0, 1 and 64 give 64, and 65 gives 128.
size_t padded(size_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

void append_i64(std::string& out, int64_t v) {
  char bytes[8];
  std::memcpy(bytes, &v, 8);
  out.append(bytes, 8);
}

// Schema { fields: [Field { name, nullable, type: Utf8 {}, children: [] }] }
std::unique_ptr<FbNode> schema_table(const std::vector<Utf8FieldSpec>& fields) {
  std::vector<std::unique_ptr<FbNode>> field_nodes;
  for (const Utf8FieldSpec& field : fields) {
    auto node = FbNode::table();
    // Slots 2 and 3 together form the type union, its tag and then its table, which is empty for
    // Utf8. Slot 4, the dictionary encoding, is left unset, while the children vector is written
    // although it is empty.
    node->offset(0, FbNode::string(field.name))
        .scalar(1, 1, field.nullable ? 1 : 0)
        .scalar(2, 1, kTypeUtf8)
        .offset(3, FbNode::table())
        .offset(5, FbNode::table_vector());
    field_nodes.push_back(std::move(node));
  }
  auto schema = FbNode::table();
  schema->offset(1, FbNode::table_vector(std::move(field_nodes)));
  return schema;
}

[[noreturn]] void fail(const std::string& reason) { throw EngineError::arrow("write IPC file: " + reason); }

}  // namespace

Utf8IpcFileWriter::Utf8IpcFileWriter(int fd, std::vector<Utf8FieldSpec> fields)
    : fields_(std::move(fields)), out_(fd) {
  char head[kAlignment] = {};
  // Only the 6 letters are copied; the zeros after them fill the block so that the first message
  // starts at 64.
  std::memcpy(head, kMagic, 6);
  put(head, sizeof head);
  auto message = FbNode::table();
  message->scalar(0, 2, kMetadataV5).scalar(1, 1, kHeaderSchema).offset(2, schema_table(fields_)).scalar(3, 8, 0);
  put_message(serialize_flatbuffer(*message), std::string());
}

void Utf8IpcFileWriter::put(const void* data, size_t size) {
  try {
    out_.write(data, size);
  } catch (const EngineError& error) {
    fail(error.text());
  }
  // Reached only when the write succeeded, because fail does not return.
  position_ += size;
}

uint32_t Utf8IpcFileWriter::put_message(const std::string& flatbuffer, const std::string& body) {
  // The 8 prefix bytes count towards the padding, so the body starts on a 64-byte boundary. A
  // flatbuffer of 100 bytes gives head 128, a stored size of 120 and 20 zero bytes. The returned
  // length is the full 128, which is what the footer's block needs.
  const size_t head = padded(8 + flatbuffer.size());
  const uint32_t continuation = 0xFFFFFFFFu;
  const uint32_t metadata_size = static_cast<uint32_t>(head - 8);
  put(&continuation, 4);
  put(&metadata_size, 4);
  put(flatbuffer.data(), flatbuffer.size());
  static const char kZeros[kAlignment] = {};
  put(kZeros, head - 8 - flatbuffer.size());
  put(body.data(), body.size());
  return static_cast<uint32_t>(head);
}

void Utf8IpcFileWriter::write_row(std::span<const std::optional<std::string_view>> values) {
  if (values.size() != fields_.size()) fail("a row needs one value per field");
  // Body: per field a validity bitmap (only when the value is null), the two offsets and the bytes.
  body_.clear();
  std::string nodes;
  std::string buffers;
  // Records the unpadded size but pads the body, so the next buffer starts aligned. A lone value
  // "abc" gives (0, 0), (0, 8) and (64, 3) with a body of 128 bytes.
  auto add_buffer = [&](const void* data, size_t size) {
    const size_t at = body_.size();
    body_.append(static_cast<const char*>(data), size);
    body_.resize(padded(body_.size()), '\0');
    append_i64(buffers, static_cast<int64_t>(at));
    append_i64(buffers, static_cast<int64_t>(size));
  };
  for (size_t k = 0; k < values.size(); ++k) {
    const std::optional<std::string_view>& value = values[k];
    // The checks run before anything of this row is written, so a refused row leaves the output as
    // it was.
    if (!value && !fields_[k].nullable) fail("a null in the non-nullable field " + fields_[k].name);
    if (value && value->size() > INT32_MAX) fail("a value longer than 2147483647 bytes");
    // Each field node is a pair of length and null count, and the length is 1 because the batch
    // has one row.
    append_i64(nodes, 1);
    append_i64(nodes, value ? 0 : 1);
    // A cleared bit means null, so one zero byte marks the single row. For a present value the
    // buffer has size 0, which is allowed when the null count is 0.
    const uint8_t validity = 0;
    add_buffer(&validity, value ? 0 : 1);
    const int32_t offsets[2] = {0, value ? static_cast<int32_t>(value->size()) : 0};
    add_buffer(offsets, sizeof offsets);
    add_buffer(value ? value->data() : "", value ? value->size() : 0);
  }
  auto batch = FbNode::table();
  batch->scalar(0, 8, 1)
      .offset(1, FbNode::struct_vector(std::move(nodes), static_cast<uint32_t>(values.size()), 8))
      .offset(2, FbNode::struct_vector(std::move(buffers), static_cast<uint32_t>(3 * values.size()), 8));
  auto message = FbNode::table();
  message->scalar(0, 2, kMetadataV5)
      .scalar(1, 1, kHeaderRecordBatch)
      .offset(2, std::move(batch))
      .scalar(3, 8, body_.size());
  // Taken before the message is written, since the block must point at the message's first byte.
  const uint64_t offset = position_;
  const uint32_t metadata_length = put_message(serialize_flatbuffer(*message), body_);
  blocks_.push_back(Block{offset, metadata_length, body_.size()});
}

void Utf8IpcFileWriter::finish() {
  const uint32_t eos[2] = {0xFFFFFFFFu, 0};
  put(eos, sizeof eos);
  std::string blocks;
  blocks.reserve(24 * blocks_.size());
  for (const Block& block : blocks_) {
    append_i64(blocks, static_cast<int64_t>(block.offset));
    // The block struct holds a 4-byte length and 4 bytes of padding here; widening to 64 bits
    // writes both on a little-endian machine, for 24 bytes per block.
    const uint64_t length_and_padding = block.metadata_length;
    append_i64(blocks, static_cast<int64_t>(length_and_padding));
    append_i64(blocks, static_cast<int64_t>(block.body_length));
  }
  auto footer = FbNode::table();
  footer->scalar(0, 2, kMetadataV5)
      .offset(1, schema_table(fields_))
      .offset(2, FbNode::struct_vector(std::string(), 0, 8))
      .offset(3, FbNode::struct_vector(std::move(blocks), static_cast<uint32_t>(blocks_.size()), 8));
  const std::string bytes = serialize_flatbuffer(*footer);
  if (bytes.size() > INT32_MAX) fail("the footer is longer than 2147483647 bytes");
  put(bytes.data(), bytes.size());
  // The length and magic come last because a reader starts at the end of the file and steps back
  // by this length to the footer.
  const int32_t footer_length = static_cast<int32_t>(bytes.size());
  put(&footer_length, 4);
  put(kMagic, 6);
  try {
    out_.flush();
  } catch (const EngineError& error) {
    fail(error.text());
  }
}

}  // namespace qv::arrow
