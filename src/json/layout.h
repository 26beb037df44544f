// The frozen form of JSON values (value.h): one block per document, owned by its root.
//
// A block holds, first, the element and member runs of every non-empty container below the root, the root's
// own run at its start (so the root's pointer is the block's address), then the texts longer than a value holds
// inline. Its sizes are counted before it is allocated (JsonBlockSize), so it is allocated once, exactly.
// Values inside a block are Borrowed and own nothing: the block is freed as a whole, without running their
// destructors (which would do nothing).
//
// For the parser (reader.cc) and the copy of a frozen value (value.cc) only; not part of the value's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "json/value.h"

namespace qv {

struct JsonBlockSize;

class JsonLayout {
 public:
  static constexpr size_t kInlineText = JsonValue::kInlineText;
  static constexpr size_t kUnit = sizeof(JsonValue);

  //! A block of that size (the units, then the texts, then kUnit bytes of slack for a text that a writer
  //! decodes before it knows it is short); std::bad_alloc when there is no memory. Freed with std::free.
  static unsigned char* allocate(const JsonBlockSize& size);

  //! A text value: inline when short, else a view of `data`, which lives in the block.
  static JsonValue text(JsonValue::Kind kind, const char* data, size_t size) {
    if (size <= kInlineText) return JsonValue::inline_text(kind, data, size);
    return JsonValue::borrowed(kind, data, size);
  }
  //! A container over `count` elements or members in the block (inline when empty).
  static JsonValue container(JsonValue::Kind kind, const void* first, uint64_t count) {
    if (count == 0) return JsonValue(kind);
    return JsonValue::borrowed(kind, first, count);
  }
  //! Makes the value at the top of a block its owner: a container whose run starts the block becomes its
  //! Document, a text that starts it a Heap text (both freed with std::free).
  static void own_block(JsonValue& root, const unsigned char* block);

  //! The 16 bytes of a value, to be placed somewhere else; the value itself must own nothing (Inline or
  //! Borrowed), so it can be dropped after.
  static void copy_image(const JsonValue& value, unsigned char* to) { std::memcpy(to, value.raw_, kUnit); }
  //! Creates, in storage holding the image of a value, the value itself.
  static JsonValue* place_value(unsigned char* at) {
    unsigned char image[kUnit];
    std::memcpy(image, at, kUnit);
    JsonValue* value = new (at) JsonValue();
    std::memcpy(value->raw_, image, kUnit);
    return value;
  }
  //! Creates, in storage holding the images of a name and a value, the member of them.
  static JsonMember* place_member(unsigned char* at) {
    unsigned char image[2 * kUnit];
    std::memcpy(image, at, sizeof(image));
    JsonMember* member = new (at) JsonMember();
    std::memcpy(member->name_.raw_, image, kUnit);
    std::memcpy(member->value_.raw_, image + kUnit, kUnit);
    return member;
  }

  //! Orders a run of members by name. Of members with one name only the last (in the run's order) is kept:
  //! returns how many remain at the start of the run.
  static size_t sort_members(JsonMember* members, size_t count);

  //! A copy of a container, frozen in a block of its own.
  static JsonValue freeze(const JsonValue& value);
};

//! What a block must hold: 16-byte units (one per element, two per member) and the bytes of the longer texts.
struct JsonBlockSize {
  uint64_t units = 0;
  uint64_t text_bytes = 0;
  //! Counts a text (a string, a number's text or a member name) of that size; only a long one takes room.
  void add_text(uint64_t size) {
    if (size > JsonLayout::kInlineText) text_bytes += size;
  }
};

}  // namespace qv
