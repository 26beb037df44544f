// Small hand-built Arrow arrays for the encoding tests: the buffers live in the TestArray, whose C structure
// has a release callback that only marks it released, so a RecordBatch may take it over and release it while
// the test keeps the memory. Enough types to reach every encoder path under the sanitizers.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/array_view.h"
#include "arrow/c_abi.h"
#include "arrow/data_type.h"
#include "arrow/record_batch.h"

namespace qv::test {

class TestArray {
 public:
  TestArray(const TestArray&) = delete;
  TestArray& operator=(const TestArray&) = delete;

  arrow::DataType type;
  ArrowArray raw{};

  arrow::ArrayView view() const { return arrow::ArrayView::whole(type, raw); }
  //! Hands the structure over (marks the source released), e.g. to RecordBatch::import.
  ArrowArray* export_raw() {
    raw.release = &release_noop;
    return &raw;
  }

  //! `validity` empty means no bitmap; else one flag per slot.
  static std::unique_ptr<TestArray> make(arrow::DataType type, int64_t length, const std::vector<bool>& validity,
                                         std::vector<std::vector<uint8_t>> data_buffers,
                                         std::vector<std::unique_ptr<TestArray>> children = {}) {
    std::unique_ptr<TestArray> array(new TestArray);
    array->type = std::move(type);
    std::vector<uint8_t> bits;
    int64_t nulls = 0;
    if (!validity.empty()) {
      bits.assign(static_cast<size_t>((length + 7) / 8), 0);
      for (int64_t i = 0; i < length; ++i) {
        if (validity[i]) bits[i / 8] |= uint8_t(1u << (i % 8));
        else ++nulls;
      }
    }
    array->buffers_.push_back(std::move(bits));
    for (auto& buffer : data_buffers) array->buffers_.push_back(std::move(buffer));
    for (const auto& buffer : array->buffers_) array->pointers_.push_back(buffer.empty() ? nullptr : buffer.data());
    array->children_ = std::move(children);
    for (auto& child : array->children_) {
      array->type.children.push_back(arrow::Field{child->name, child->type, true, {}});
      array->child_pointers_.push_back(&child->raw);
    }
    ArrowArray& raw = array->raw;
    raw.length = length;
    raw.null_count = nulls;
    raw.n_buffers = static_cast<int64_t>(array->pointers_.size());
    raw.buffers = array->pointers_.data();
    raw.n_children = static_cast<int64_t>(array->children_.size());
    raw.children = array->child_pointers_.data();
    raw.release = &release_noop;
    return array;
  }

  std::string name = "item";  //!< the field name this array gets as a child

 private:
  TestArray() = default;
  static void release_noop(ArrowArray* array) { array->release = nullptr; }

  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<const void*> pointers_;
  std::vector<std::unique_ptr<TestArray>> children_;
  std::vector<ArrowArray*> child_pointers_;
};

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

inline arrow::DataType type_of(arrow::TypeId id) {
  arrow::DataType type;
  type.id = id;
  return type;
}

//! An Int32 array; nullopt slots are null.
inline std::unique_ptr<TestArray> int32_array(const std::vector<std::optional<int32_t>>& values) {
  std::vector<int32_t> data;
  std::vector<bool> validity;
  for (const auto& v : values) {
    data.push_back(v.value_or(0));
    validity.push_back(v.has_value());
  }
  return TestArray::make(type_of(arrow::TypeId::Int32), static_cast<int64_t>(values.size()), validity,
                         {bytes_of(data)});
}

inline std::unique_ptr<TestArray> utf8_array(const std::vector<std::optional<std::string>>& values) {
  std::vector<int32_t> offsets{0};
  std::string data;
  std::vector<bool> validity;
  for (const auto& v : values) {
    data += v.value_or("");
    offsets.push_back(static_cast<int32_t>(data.size()));
    validity.push_back(v.has_value());
  }
  return TestArray::make(type_of(arrow::TypeId::Utf8), static_cast<int64_t>(values.size()), validity,
                         {bytes_of(offsets), std::vector<uint8_t>(data.begin(), data.end())});
}

//! A List over `child` with the given offsets (one more than the slots) and validity.
inline std::unique_ptr<TestArray> list_array(std::vector<int32_t> offsets, const std::vector<bool>& validity,
                                             std::unique_ptr<TestArray> child) {
  const auto length = static_cast<int64_t>(offsets.size()) - 1;
  std::vector<std::unique_ptr<TestArray>> children;
  children.push_back(std::move(child));
  return TestArray::make(type_of(arrow::TypeId::List), length, validity, {bytes_of(offsets)}, std::move(children));
}

inline std::unique_ptr<TestArray> struct_array(int64_t length, const std::vector<bool>& validity,
                                               std::vector<std::unique_ptr<TestArray>> fields) {
  return TestArray::make(type_of(arrow::TypeId::Struct), length, validity, {}, std::move(fields));
}

inline std::unique_ptr<TestArray> named(std::string name, std::unique_ptr<TestArray> array) {
  array->name = std::move(name);
  return array;
}

//! A batch of (n: Int32, s: Utf8, l: List(Int32)) with nulls everywhere, and its schema.
struct ThreeColumnBatch {
  ThreeColumnBatch() {
    std::vector<std::unique_ptr<TestArray>> fields;
    fields.push_back(named("n", int32_array({1, std::nullopt, 3, 4})));
    fields.push_back(named("s", utf8_array({"", "b", std::nullopt, "dd"})));
    fields.push_back(named(
        "l", list_array({0, 1, 1, 3, 3}, {true, false, true, true}, int32_array({9, std::nullopt, 8}))));
    root = struct_array(4, {}, std::move(fields));
    auto shared = std::make_shared<arrow::Schema>();
    shared->fields = root->type.children;
    schema = shared;
  }
  //! Rows [offset, offset + length) as an imported batch.
  arrow::RecordBatch rows(int64_t offset, int64_t length) {
    root->raw.offset = offset;
    root->raw.length = length;
    return arrow::RecordBatch::import(schema, root->export_raw());
  }
  std::unique_ptr<TestArray> root;
  std::shared_ptr<const arrow::Schema> schema;
};

}  // namespace qv::test
