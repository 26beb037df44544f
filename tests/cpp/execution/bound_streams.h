// Small Arrow streams of integer and timestamp columns for the reference and row-count tests: every column
// holds 32- or 64-bit values by its format ("i" is 32-bit, anything else 64-bit), nullopt slots are null.
// Each stream counts its get_next calls, so tests can prove a stream was read exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arrow/c_owner.h"
#include "arrow/stream_reader.h"
#include "arrow/c_structs.h"

namespace qv::test {

struct ColumnSpec {
  std::string name;
  std::string format = "l";
};

using Cells = std::vector<std::optional<int64_t>>;
//! One batch: one Cells per column, all of one length.
using BatchCells = std::vector<Cells>;

inline arrow::testing::Bytes validity_of(const Cells& cells) {
  std::vector<uint8_t> bits((cells.size() + 7) / 8 + 1, 0);
  for (size_t i = 0; i < cells.size(); ++i)
    if (cells[i]) bits[i / 8] |= uint8_t(1u << (i % 8));
  return bits;
}

inline ArrowArray column_array(const ColumnSpec& spec, const Cells& cells) {
  int64_t nulls = 0;
  std::vector<uint8_t> data;
  for (const auto& cell : cells) {
    nulls += cell ? 0 : 1;
    const int64_t v = cell.value_or(0);
    if (spec.format == "i") {
      const int32_t narrow = static_cast<int32_t>(v);
      data.insert(data.end(), reinterpret_cast<const uint8_t*>(&narrow), reinterpret_cast<const uint8_t*>(&narrow) + 4);
    } else {
      data.insert(data.end(), reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 8);
    }
  }
  return arrow::testing::array(static_cast<int64_t>(cells.size()), {validity_of(cells), data}, {}, nulls);
}

inline std::atomic<int> g_get_next_calls = 0;  // partitions are read on worker threads

inline int counting_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  ++g_get_next_calls;
  return arrow::testing::stream_get_next(stream, out);
}

inline ArrowArrayStream cells_stream(const std::vector<ColumnSpec>& columns, const std::vector<BatchCells>& batches) {
  auto make_schema = [columns] {
    std::vector<ArrowSchema> children;
    for (const ColumnSpec& c : columns) children.push_back(arrow::testing::schema(c.format, c.name));
    return arrow::testing::schema("+s", "", std::move(children), 0);
  };
  std::vector<ArrowArray> arrays;
  for (const BatchCells& batch : batches) {
    std::vector<ArrowArray> children;
    for (size_t k = 0; k < columns.size(); ++k) children.push_back(column_array(columns[k], batch.at(k)));
    const int64_t length = batch.empty() ? 0 : static_cast<int64_t>(batch[0].size());
    arrays.push_back(arrow::testing::array(length, {arrow::testing::no_buffer()}, std::move(children)));
  }
  ArrowArrayStream out = arrow::testing::stream(make_schema, std::move(arrays));
  out.get_next = counting_get_next;
  return out;
}

//! A bound dataset as the module boundary hands it over: a reader that has taken the stream and its schema.
inline arrow::StreamReader owned_stream(ArrowArrayStream raw) { return arrow::StreamReader(&raw); }

//! A one-column Int64 stream whose batches have the given row counts.
inline arrow::StreamReader rows_stream(const std::vector<int64_t>& batch_rows) {
  std::vector<BatchCells> batches;
  for (int64_t n : batch_rows) batches.push_back({Cells(static_cast<size_t>(n), int64_t{1})});
  return owned_stream(cells_stream({{"x"}}, batches));
}

}  // namespace qv::test
