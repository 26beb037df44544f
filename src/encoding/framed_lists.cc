#include "encoding/framed_lists.h"

#include "base/byte_order.h"
#include "base/cpu_features.h"

namespace qv::framed_lists {
namespace {

// Each element of up to 7 bytes is two stores: its length, then the tag and value as one word whose spare
// bytes the next write covers (or that fall in the slack). The block's fields are read into locals: the writes
// through p could alias them.
template <size_t Width, class Starts>
uint8_t* write_rows(const PlainListBlock& block, Starts starts, uint8_t* p) {
  const uint8_t list_tag = block.list_tag;
  const uint8_t tag = block.tag;
  const uint8_t* const values = block.values;
  return each_row(starts, block.count, block.valid, p, [&](uint8_t* p, int64_t begin, int64_t end) {
    const int64_t elements = end - begin;
    p[0] = 1;
    store_u64(p + 1, 9 + static_cast<uint64_t>(elements) * (9 + Width));
    p[9] = list_tag;
    store_u64(p + 10, static_cast<uint64_t>(elements));
    p += 18;
    const uint8_t* value = values + begin * static_cast<int64_t>(Width);
    for (int64_t e = 0; e < elements; ++e, value += Width, p += 9 + Width) {
      store_u64(p, Width + 1);
      if constexpr (Width < 8) {
        uint64_t word = 0;
        std::memcpy(reinterpret_cast<uint8_t*>(&word) + 1, value, Width);
        store_u64(p + 8, word | tag);
      } else {
        p[8] = tag;
        std::memcpy(p + 9, value, Width);
      }
    }
    return p;
  });
}

template <class Starts>
uint8_t* write_widths(const PlainListBlock& block, Starts starts, uint8_t* p) {
  switch (block.width) {
    case 1: return write_rows<1>(block, starts, p);
    case 2: return write_rows<2>(block, starts, p);
    case 4: return write_rows<4>(block, starts, p);
    case 8: return write_rows<8>(block, starts, p);
    default: return write_rows<16>(block, starts, p);
  }
}

}  // namespace

uint8_t* write_portable(const PlainListBlock& block, uint8_t* p) {
  switch (block.offset_width) {
    case 0: return write_widths(block, FixedSizeStarts{block.first, block.list_size}, p);
    case 8: return write_widths(block, OffsetStarts<int64_t>{block.offsets}, p);
    default: return write_widths(block, OffsetStarts<int32_t>{block.offsets}, p);
  }
}

Fn backend() {
#if defined(__x86_64__)
  static const Fn chosen =
      cpu::supports(cpu::kAvx512F | cpu::kAvx512Bw | cpu::kAvx512Vl | cpu::kAvx512Vbmi) ? &write_avx512
                                                                                         : &write_portable;
  return chosen;
#else
  return &write_portable;
#endif
}

Fn form(bool portable) { return portable ? &write_portable : backend(); }

}  // namespace qv::framed_lists
