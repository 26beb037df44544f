/*
 * Serialises a tree of FbNode values into one growing string, addressing everything by position in
 * it. A parent is written first with zeroed offset fields; each child is then appended and its
 * position patched into the parent by link. write_node picks the encoding by kind and recurses
 * through tables and table vectors. Alignment is measured from the start of the string, where
 * serialize_flatbuffer reserves the root offset.
 */
#include "arrow/flatbuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qv::arrow {
namespace {

void pad_to(std::string& out, size_t align) {
  while (out.size() % align != 0) out.push_back('\0');
}

void put_u32(std::string& out, size_t at, uint32_t value) { std::memcpy(out.data() + at, &value, 4); }

void append_le(std::string& out, uint64_t bits, size_t size) {
  char bytes[8];
  std::memcpy(bytes, &bits, 8);
  out.append(bytes, size);
}

// The uoffset at `at` pointing to `target`, which lies after it.
void link(std::string& out, size_t at, size_t target) {
  // Offsets are unsigned distances from their own position, so a target at or before it cannot be
  // expressed.
  if (target <= at) throw std::logic_error("flatbuffer offsets must point forward");
  put_u32(out, at, static_cast<uint32_t>(target - at));
}

size_t write_node(std::string& out, const FbNode& node);

size_t write_table(std::string& out, const FbNode& node) {
  // Inline layout: the vtable offset, then the fields widest first, each aligned to its width.
  std::vector<const FbNode::Slot*> order;
  for (const FbNode::Slot& slot : node.slots) order.push_back(&slot);
  auto width = [](const FbNode::Slot* slot) -> size_t { return slot->size == 0 ? 4 : slot->size; };
  // Widest first keeps padding between fields small. A message with slots of 2, 1, 4 (offset) and
  // 8 bytes is laid out as 8 at 8, 4 at 16, 2 at 20 and 1 at 22, giving a table size of 23.
  std::stable_sort(order.begin(), order.end(),
                   [&](const FbNode::Slot* a, const FbNode::Slot* b) { return width(a) > width(b); });
  size_t table_align = 4;
  uint16_t slot_count = 0;
  for (const FbNode::Slot& slot : node.slots) {
    table_align = std::max(table_align, size_t{slot.size == 0 ? 4u : slot.size});
    slot_count = std::max<uint16_t>(slot_count, static_cast<uint16_t>(slot.index + 1));
  }
  // Slots that were never set keep 0, which tells a reader the field is absent and its default
  // applies.
  std::vector<uint16_t> field_at(slot_count, 0);
  std::vector<size_t> inline_at(order.size());
  // The first 4 bytes of the table hold the distance back to its vtable.
  size_t cursor = 4;
  for (size_t i = 0; i < order.size(); ++i) {
    const size_t w = width(order[i]);
    cursor = (cursor + w - 1) / w * w;
    inline_at[i] = cursor;
    field_at[order[i]->index] = static_cast<uint16_t>(cursor);
    cursor += w;
  }
  const size_t table_size = cursor;

  pad_to(out, 2);
  const size_t vtable_at = out.size();
  // The vtable starts with its own size and the table's size, both counted in bytes. Four slots
  // give 4 + 2 * 4 = 12.
  append_le(out, 4 + 2 * slot_count, 2);
  append_le(out, table_size, 2);
  for (uint16_t at : field_at) append_le(out, at, 2);
  pad_to(out, table_align);
  const size_t table_at = out.size();
  out.resize(table_at + table_size, '\0');
  // The reader subtracts this signed value from the table's position to find the vtable, so it is
  // positive for a vtable lying before the table.
  const int32_t back = static_cast<int32_t>(table_at - vtable_at);
  std::memcpy(out.data() + table_at, &back, 4);
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i]->size != 0) std::memcpy(out.data() + table_at + inline_at[i], &order[i]->bits, order[i]->size);
  }
  for (size_t i = 0; i < order.size(); ++i) {
    // Children come only after the whole inline part exists. Writing one may reallocate the
    // string, which is why positions are passed around instead of pointers.
    if (order[i]->size == 0) link(out, table_at + inline_at[i], write_node(out, *order[i]->child));
  }
  return table_at;
}

size_t write_node(std::string& out, const FbNode& node) {
  switch (node.kind) {
    case FbNode::Kind::Table: return write_table(out, node);
    case FbNode::Kind::String: {
      pad_to(out, 4);
      const size_t at = out.size();
      // The stored length leaves out the closing NUL.
      append_le(out, node.bytes.size(), 4);
      out += node.bytes;
      out.push_back('\0');
      return at;
    }
    case FbNode::Kind::StructVector: {
      // The elements follow the 4-byte length and must sit at their own alignment.
      pad_to(out, 4);
      while ((out.size() + 4) % node.element_align != 0) out.append(4, '\0');
      const size_t at = out.size();
      append_le(out, node.count, 4);
      out += node.bytes;
      return at;
    }
    case FbNode::Kind::TableVector: {
      pad_to(out, 4);
      const size_t at = out.size();
      append_le(out, node.items.size(), 4);
      out.resize(out.size() + 4 * node.items.size(), '\0');
      // All offset slots are reserved before the first item is written, so they stay contiguous
      // while the items follow them.
      for (size_t i = 0; i < node.items.size(); ++i) link(out, at + 4 + 4 * i, write_node(out, *node.items[i]));
      return at;
    }
  }
  return 0;
}

}  // namespace

std::unique_ptr<FbNode> FbNode::string(std::string text) {
  auto node = std::make_unique<FbNode>();
  node->kind = Kind::String;
  node->bytes = std::move(text);
  return node;
}

std::unique_ptr<FbNode> FbNode::table_vector(std::vector<std::unique_ptr<FbNode>> items) {
  auto node = std::make_unique<FbNode>();
  node->kind = Kind::TableVector;
  node->items = std::move(items);
  return node;
}

std::unique_ptr<FbNode> FbNode::struct_vector(std::string bytes, uint32_t count, uint8_t element_align) {
  auto node = std::make_unique<FbNode>();
  node->kind = Kind::StructVector;
  node->bytes = std::move(bytes);
  node->count = count;
  node->element_align = element_align;
  return node;
}

FbNode& FbNode::scalar(uint16_t index, uint8_t size, uint64_t bits) {
  slots.push_back(Slot{index, size, bits, nullptr});
  return *this;
}

FbNode& FbNode::offset(uint16_t index, std::unique_ptr<FbNode> child) {
  slots.push_back(Slot{index, 0, 0, std::move(child)});
  return *this;
}

std::string serialize_flatbuffer(const FbNode& root) {
  std::string out(4, '\0');
  link(out, 0, write_node(out, root));
  return out;
}

}  // namespace qv::arrow
