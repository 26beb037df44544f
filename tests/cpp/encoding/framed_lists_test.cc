// Both forms of the framed list rows (the portable one and, where the CPU has it, AVX-512) against the framing
// written out byte by byte from its definition, on random blocks of every width and offset kind.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encoding/framed_lists.h"

namespace qv::framed_lists {
namespace {

void append_u64(std::string& out, uint64_t v) {
  for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>(v >> (8 * b)));
}

// The block's rows: row i holds elements [starts[i], starts[i + 1]) of `values`, `width` bytes each.
std::string oracle(const std::vector<int64_t>& starts, const std::vector<uint8_t>& values, size_t width,
                   uint8_t list_tag, uint8_t tag, uint64_t valid) {
  std::string out;
  for (size_t i = 0; i + 1 < starts.size(); ++i) {
    if (((valid >> i) & 1) == 0) {
      out.push_back('\0');
      continue;
    }
    const uint64_t elements = static_cast<uint64_t>(starts[i + 1] - starts[i]);
    out.push_back('\1');
    append_u64(out, 9 + elements * (9 + width));
    out.push_back(static_cast<char>(list_tag));
    append_u64(out, elements);
    for (int64_t e = starts[i]; e < starts[i + 1]; ++e) {
      append_u64(out, width + 1);
      out.push_back(static_cast<char>(tag));
      out.append(reinterpret_cast<const char*>(values.data()) + e * static_cast<int64_t>(width), width);
    }
  }
  return out;
}

std::vector<Fn> forms() {
  std::vector<Fn> all = {form(true)};
  if (form(false) != all[0]) all.push_back(form(false));
  return all;
}

TEST(FramedLists, EveryFormWritesTheDefinedRows) {
  std::mt19937_64 random(7);
  // Short rows (one vector each), the longest such rows per width, and long rows (several runs).
  const int sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 13, 40};
  int forms_run = 0;
  for (Fn write : forms()) {
    ++forms_run;
    for (size_t width : {1, 2, 4, 8, 16}) {
      for (int offset_width : {4, 8, 0}) {
        for (int round = 0; round < 150; ++round) {
          const int count = static_cast<int>(random() % 65);
          const int64_t list_size = static_cast<int64_t>(random() % 8);
          const bool mixed_sizes = random() % 2 == 0;
          std::vector<int64_t> starts = {offset_width == 0 ? list_size * static_cast<int64_t>(random() % 5)
                                                           : static_cast<int64_t>(random() % 9)};
          for (int i = 0; i < count; ++i) {
            const int64_t size = offset_width == 0 ? list_size
                                 : mixed_sizes     ? sizes[random() % std::size(sizes)]
                                                   : sizes[round % std::size(sizes)];
            starts.push_back(starts.back() + size);
          }
          const uint64_t all = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
          const uint64_t valid = round % 3 == 0 ? all : random() & all;
          // The child ends at the block's last element: a read past it shows under ASan.
          std::vector<uint8_t> values(static_cast<size_t>(starts.back()) * width);
          for (uint8_t& byte : values) byte = static_cast<uint8_t>(random());
          std::vector<uint8_t> offsets(starts.size() * (offset_width == 8 ? 8 : 4));
          for (size_t i = 0; i < starts.size(); ++i) {
            if (offset_width == 8) {
              std::memcpy(offsets.data() + i * 8, &starts[i], 8);
            } else {
              const int32_t start = static_cast<int32_t>(starts[i]);
              std::memcpy(offsets.data() + i * 4, &start, 4);
            }
          }
          PlainListBlock block;
          block.offsets = offset_width == 0 ? nullptr : offsets.data();
          block.offset_width = offset_width;
          block.first = starts.front();
          block.list_size = list_size;
          block.values = values.data();
          block.width = static_cast<uint8_t>(width);
          block.list_tag = static_cast<uint8_t>(random());
          block.tag = static_cast<uint8_t>(random());
          block.count = count;
          block.valid = valid;
          const std::string expected = oracle(starts, values, width, block.list_tag, block.tag, valid);
          std::vector<uint8_t> out(expected.size() + kSlack);
          const uint8_t* end = write(block, out.data());
          ASSERT_EQ(end - out.data(), static_cast<ptrdiff_t>(expected.size()))
              << "form " << forms_run << " width " << width << " offsets " << offset_width << " round " << round;
          ASSERT_EQ(std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(expected.size())), expected)
              << "form " << forms_run << " width " << width << " offsets " << offset_width << " round " << round;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv::framed_lists
