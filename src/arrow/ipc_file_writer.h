// Utf8IpcFileWriter: an Arrow IPC file writer for schemas of Utf8 fields, one record batch per row.
//
// The file is the IPC file format with metadata version V5, no compression and no dictionaries, laid out on
// 64-byte boundaries: "ARROW1" and zero bytes up to offset 64, the schema message, one record-batch message per
// write_row, then at finish the end-of-stream marker (0xFFFFFFFF, 0), the footer (schema and the blocks of
// all batches), the footer's length as int32 and "ARROW1". Every message is the continuation word, the
// metadata length, the Message flatbuffer padded so that the message head is a multiple of 64 bytes, and the
// body, whose buffers (validity, offsets, data per field) start on 64-byte boundaries. The schema carries no
// metadata.
//
// The writer writes through an 8 KiB buffer to a descriptor it does not own. Every failure, file errors
// included, is an Arrow EngineError ("write IPC file: " and the reason); the file is then unusable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_writer.h"

namespace qv::arrow {

struct Utf8FieldSpec {
  std::string name;
  bool nullable = true;
};

class Utf8IpcFileWriter {
 public:
  //! Writes the magic, the padding and the schema message.
  Utf8IpcFileWriter(int fd, std::vector<Utf8FieldSpec> fields);
  Utf8IpcFileWriter(const Utf8IpcFileWriter&) = delete;
  Utf8IpcFileWriter& operator=(const Utf8IpcFileWriter&) = delete;

  //! One record batch of one row; `values` has one entry per field, absent for a null (nullable fields only).
  void write_row(std::span<const std::optional<std::string_view>> values);
  //! Writes the end-of-stream marker, the footer, its length and the closing magic, and flushes the buffer.
  void finish();

 private:
  struct Block {
    uint64_t offset;
    uint32_t metadata_length;
    uint64_t body_length;
  };
  void put(const void* data, size_t size);
  //! Writes one encapsulated message; returns its metadata length (prefix and padding included).
  uint32_t put_message(const std::string& flatbuffer, const std::string& body);

  std::vector<Utf8FieldSpec> fields_;
  FileWriter out_;
  uint64_t position_ = 0;
  std::vector<Block> blocks_;
  std::string body_;
};

}  // namespace qv::arrow
