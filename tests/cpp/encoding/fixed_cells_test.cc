#include "encoding/fixed_cells.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

using encoding_detail::FixedCellsFn;

bool bit_at(const std::vector<uint8_t>& bits, int64_t i) { return ((bits[i >> 3] >> (i & 7)) & 1) != 0; }

// The cells written one byte at a time: 0 for a null row, else 1 and the value's bytes.
std::vector<uint8_t> oracle(const std::vector<uint8_t>& values, size_t first, int width,
                            const std::vector<uint8_t>* validity, int64_t bit, int64_t rows) {
  std::vector<uint8_t> out;
  for (int64_t row = 0; row < rows; ++row) {
    if (validity != nullptr && !bit_at(*validity, bit + row)) {
      out.push_back(0);
      continue;
    }
    out.push_back(1);
    for (int k = 0; k < width; ++k) out.push_back(values[first + static_cast<size_t>(row * width + k)]);
  }
  return out;
}

std::vector<FixedCellsFn> forms(int width) {
  const FixedCellsFn portable = encoding_detail::fixed_cells_form(width, true);
  const FixedCellsFn chosen = encoding_detail::fixed_cells_form(width, false);
  if (chosen == portable) return {portable};
  return {portable, chosen};
}

// How the validity of a case is drawn: none, dense nulls, rare nulls (most 64-row runs all valid), or runs of
// 64 and more rows that are all null or all valid.
enum class Nulls { None, Dense, Rare, Runs };

TEST(FixedCells, EveryFormWritesTheCellsOfEveryWidthAndValidity) {
  std::mt19937_64 rng(20261215);
  for (const int width : {1, 2, 4, 8, 16}) {
    for (const FixedCellsFn write : forms(width)) {
      for (const Nulls nulls : {Nulls::None, Nulls::Dense, Nulls::Rare, Nulls::Runs}) {
        for (const int64_t rows : {0, 1, 63, 64, 65, 128, 191, 333, 1000}) {
          for (const int64_t bit : {0, 1, 7, 8, 61}) {
            // Values and bits end exactly at the end of their allocations, so an over-read shows under the address
            // sanitizer; the values start at an odd address.
            const size_t first = 1 + static_cast<size_t>(bit) * static_cast<size_t>(width);
            std::vector<uint8_t> values(first + static_cast<size_t>(rows * width));
            for (uint8_t& b : values) b = static_cast<uint8_t>(rng());
            std::vector<uint8_t> bits(static_cast<size_t>((bit + rows + 7) / 8));
            for (int64_t i = bit; i < bit + rows; ++i) {
              bool valid = true;
              switch (nulls) {
                case Nulls::None: break;
                case Nulls::Dense: valid = rng() % 10 < 6; break;
                case Nulls::Rare: valid = rng() % 200 != 0; break;
                case Nulls::Runs: valid = ((i - bit) / 70) % 2 == 0; break;
              }
              if (valid) bits[static_cast<size_t>(i >> 3)] |= static_cast<uint8_t>(1u << (i & 7));
            }
            const std::vector<uint8_t>* validity = nulls == Nulls::None ? nullptr : &bits;
            const std::vector<uint8_t> expected = oracle(values, first, width, validity, bit, rows);
            std::vector<uint8_t> out(expected.size() + encoding_detail::kFixedCellSlack, 0xAA);
            const uint8_t* end = write(out.data(), values.data() + first, validity ? bits.data() : nullptr, bit, rows);
            const std::string what = "width " + std::to_string(width) + ", nulls " +
                                     std::to_string(static_cast<int>(nulls)) + ", rows " + std::to_string(rows) +
                                     ", bit " + std::to_string(bit);
            ASSERT_EQ(end - out.data(), static_cast<std::ptrdiff_t>(expected.size())) << what;
            ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + (end - out.data())), expected) << what;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv
