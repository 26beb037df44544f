/*
 * Feeds a schema into one BLAKE3 hasher as a stream of tags, counts and field records.
 * hash_field_v2 and hash_type_v2 call each other to descend through nested types, all absorbing
 * into the same hasher, so the order of the calls is itself part of the digest. Adding, dropping
 * or reordering a call changes the result for the schemas that reach it.
 */
#include "encoding/schema_digest_v2.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "arrow/display_text.h"
#include "base/error.h"
#include "encoding/hash_fields.h"
#include "encoding/value_encoder.h"
#include "encoding/value_tag.h"

namespace qv {
namespace {

using arrow::TypeId;

void put_tag(Blake3Hasher& hasher, ValueTag tag) { hash_byte(hasher, tag_byte(tag)); }

uint8_t unit_byte(arrow::TimeUnit unit) {
  switch (unit) {
    case arrow::TimeUnit::Second: return 1;
    case arrow::TimeUnit::Millisecond: return 2;
    case arrow::TimeUnit::Microsecond: return 3;
    case arrow::TimeUnit::Nanosecond: return 4;
  }
  return 1;
}

void hash_type_v2(Blake3Hasher& hasher, const arrow::DataType& type) {
  switch (type.id) {
    case TypeId::Timestamp:
      // The same tag serves every unit here, because the unit follows as its own byte; cell
      // encodings instead put the unit in the tag.
      put_tag(hasher, ValueTag::TimestampSecond);
      hash_byte(hasher, unit_byte(type.time_unit));
      // The presence byte keeps a missing zone (0) apart from an empty one (1, then length 0).
      if (!type.timezone) return hash_byte(hasher, 0);
      hash_byte(hasher, 1);
      return hash_text(hasher, *type.timezone);
    case TypeId::Decimal128:
      // The scale has one signed byte here: a wider one would digest like another scale, so it has no encoding.
      if (type.scale < INT8_MIN || type.scale > INT8_MAX) {
        // For example, scale 300 would be cut to 44 by the cast below.
        throw EngineError::unsupported_type(arrow::display_text(type));
      }
      put_tag(hasher, ValueTag::Decimal128);
      hash_byte(hasher, static_cast<uint8_t>(type.precision));
      // A negative scale is hashed as its two's complement byte: -2 gives 0xFE.
      return hash_byte(hasher, static_cast<uint8_t>(static_cast<int8_t>(type.scale)));
    case TypeId::List:
      put_tag(hasher, ValueTag::List);
      return hash_field_v2(hasher, 0, type.children[0]);
    case TypeId::LargeList:
      put_tag(hasher, ValueTag::LargeList);
      return hash_field_v2(hasher, 0, type.children[0]);
    case TypeId::FixedSizeList: {
      put_tag(hasher, ValueTag::FixedSizeList);
      uint8_t size[4];
      const int32_t width = type.width;
      std::memcpy(size, &width, sizeof size);
      hasher.update(size, sizeof size);
      return hash_field_v2(hasher, 0, type.children[0]);
    }
    case TypeId::Struct:
      put_tag(hasher, ValueTag::Struct);
      hash_u64(hasher, type.children.size());
      for (size_t i = 0; i < type.children.size(); ++i) hash_field_v2(hasher, i, type.children[i]);
      return;
    case TypeId::Map:
      put_tag(hasher, ValueTag::Map);
      hash_byte(hasher, type.keys_sorted ? 1 : 0);
      // The single child is the entries field, so key and value types enter through its own
      // record.
      return hash_field_v2(hasher, 0, type.children[0]);
    default:
      // The other scalars are their ValueTag alone.
      if (std::optional<ValueEncoder> leaf = leaf_encoder(type)) return put_tag(hasher, leaf->tag);
      throw EngineError::unsupported_type(arrow::display_text(type));
  }
}

}  // namespace

void hash_metadata_v2(Blake3Hasher& hasher) { hash_u64(hasher, 0); }

void hash_field_v2(Blake3Hasher& hasher, uint64_t index, const arrow::Field& field) {
  hash_tag(hasher, "qv-field-v2");
  hash_u64(hasher, index);
  hash_text(hasher, field.name);
  hash_byte(hasher, field.nullable ? 1 : 0);
  hash_metadata_v2(hasher);
  hash_type_v2(hasher, field.type);
}

Digest32 hash_schema_v2(const arrow::Schema& schema) {
  Blake3Hasher hasher;
  hash_tag(hasher, "qv-schema-v2");
  hash_metadata_v2(hasher);
  hash_u64(hasher, schema.fields.size());
  for (size_t i = 0; i < schema.fields.size(); ++i) {
    // Fields go in schema order with their position as index, so reordering columns gives another
    // digest.
    naming_column(schema.fields[i].name, [&] { hash_field_v2(hasher, i, schema.fields[i]); });
  }
  return hasher.finalize();
}

}  // namespace qv
