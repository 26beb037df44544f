// A small FlatBuffers writer for the IPC metadata we produce (schema messages, record-batch messages, footers).
//
// The document is built as a tree of FbNode values and then serialised front to back: the root offset, then
// each table's vtable, the table, and after it the objects it refers to, so every unsigned offset points
// forward as the format requires. Scalars sit at offsets aligned to their size (tables with 8-byte fields start
// 8-aligned), strings end in a NUL byte, and struct vectors align their elements, which is what a verifying
// reader checks. Only what the IPC writer needs is supported: tables, strings, vectors of tables and vectors of
// structs. Plain values; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::arrow {

struct FbNode {
  enum class Kind : uint8_t { Table, String, TableVector, StructVector };

  struct Slot {
    uint16_t index = 0;       //!< vtable slot (field order of the schema; a union takes two)
    uint8_t size = 0;         //!< scalar width 1, 2, 4 or 8; 0 for an offset to `child`
    uint64_t bits = 0;        //!< scalar value, little-endian
    std::unique_ptr<FbNode> child;
  };

  Kind kind = Kind::Table;
  std::vector<Slot> slots;                     //!< Table
  std::string bytes;                           //!< String text; StructVector elements back to back
  uint32_t count = 0;                          //!< StructVector element count
  uint8_t element_align = 1;                   //!< StructVector
  std::vector<std::unique_ptr<FbNode>> items;  //!< TableVector

  static std::unique_ptr<FbNode> table() { return std::make_unique<FbNode>(); }
  static std::unique_ptr<FbNode> string(std::string text);
  static std::unique_ptr<FbNode> table_vector(std::vector<std::unique_ptr<FbNode>> items = {});
  static std::unique_ptr<FbNode> struct_vector(std::string bytes, uint32_t count, uint8_t element_align);

  //! Table slots; each returns *this for chaining.
  FbNode& scalar(uint16_t index, uint8_t size, uint64_t bits);
  FbNode& offset(uint16_t index, std::unique_ptr<FbNode> child);
};

//! The finished buffer, starting with the root table's offset.
std::string serialize_flatbuffer(const FbNode& root);

}  // namespace qv::arrow
