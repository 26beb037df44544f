// Typed one-column arrays for the dataset-rule tests, on top of the encoding tests' TestArray.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "encoding/test_arrays.h"

namespace qv::test {

//! A fixed-width array of type `type` holding T values; nullopt slots are null. `nulls` false leaves the
//! bitmap out entirely.
template <class T>
std::unique_ptr<TestArray> fixed_array(arrow::DataType type, const std::vector<std::optional<T>>& values,
                                       bool bitmap = true) {
  std::vector<T> data;
  std::vector<bool> validity;
  for (const auto& v : values) {
    data.push_back(v.value_or(T{}));
    validity.push_back(v.has_value());
  }
  if (!bitmap) validity.clear();
  return TestArray::make(std::move(type), static_cast<int64_t>(values.size()), validity, {bytes_of(data)});
}

template <class T>
std::unique_ptr<TestArray> fixed_array(arrow::TypeId id, const std::vector<std::optional<T>>& values,
                                       bool bitmap = true) {
  return fixed_array<T>(type_of(id), values, bitmap);
}

inline arrow::DataType timestamp_type(arrow::TimeUnit unit) {
  arrow::DataType type = type_of(arrow::TypeId::Timestamp);
  type.time_unit = unit;
  return type;
}

inline std::unique_ptr<TestArray> bool_array(const std::vector<std::optional<bool>>& values) {
  std::vector<uint8_t> bits((values.size() + 7) / 8, 0);
  std::vector<bool> validity;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].value_or(false)) bits[i / 8] |= uint8_t(1u << (i % 8));
    validity.push_back(values[i].has_value());
  }
  return TestArray::make(type_of(arrow::TypeId::Boolean), static_cast<int64_t>(values.size()), validity, {bits});
}

//! A Utf8View (or BinaryView) array; values longer than 12 bytes go to one data buffer.
inline std::unique_ptr<TestArray> view_array(arrow::TypeId id, const std::vector<std::optional<std::string>>& values) {
  std::vector<uint8_t> views(values.size() * 16, 0);
  std::vector<uint8_t> data;
  std::vector<bool> validity;
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string text = values[i].value_or("");
    validity.push_back(values[i].has_value());
    uint8_t* entry = views.data() + 16 * i;
    const int32_t size = static_cast<int32_t>(text.size());
    std::memcpy(entry, &size, 4);
    if (size <= 12) {
      std::memcpy(entry + 4, text.data(), text.size());
    } else {
      std::memcpy(entry + 4, text.data(), 4);
      const int32_t buffer_index = 0;
      const int32_t offset = static_cast<int32_t>(data.size());
      std::memcpy(entry + 8, &buffer_index, 4);
      std::memcpy(entry + 12, &offset, 4);
      data.insert(data.end(), text.begin(), text.end());
    }
  }
  // A view array's last buffer holds the variadic buffer sizes.
  std::vector<int64_t> sizes{static_cast<int64_t>(data.size())};
  return TestArray::make(type_of(id), static_cast<int64_t>(values.size()), validity,
                         {views, data, bytes_of(sizes)});
}

}  // namespace qv::test
