// Built with AVX-512 F, BW, VL and VBMI flags; called only where the CPU has them (framed_lists::backend).
#include "encoding/framed_lists.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace qv::framed_lists {
namespace {

// A valid row of at most kRowMax elements fits one 64-byte vector: one permutation moves the element bytes
// into place over a zero background, and the row's constant bytes (flag, size, count, lengths) come from one
// vector per element count, the tags from one more. A longer row is its header, then runs of kRunMax
// elements built the same way. Every store writes a whole vector; the next writes cover what lies past the
// row's end, or it falls in the slack.
template <size_t Width>
struct RowTables {
  static constexpr size_t kStride = 9 + Width;  // bytes per element
  static constexpr int kRowMax = static_cast<int>((64 - 18) / kStride);
  static constexpr int kRunMax = static_cast<int>(64 / kStride);
  // For output byte b, the loaded byte it takes; 63, which the loads leave zero (they take at most 32 bytes),
  // for the others.
  alignas(64) uint8_t row_index[64];
  alignas(64) uint8_t run_index[64];
  alignas(64) uint8_t row_constant[kRowMax + 1][64];  // by element count, without the tags
  alignas(64) uint8_t run_constant[64];
  uint64_t row_mask[kRowMax + 1];  // the bytes of that many elements
  uint64_t run_mask[kRunMax + 1];
  uint64_t row_tags = 0;  // where the elements' tags go
  uint64_t run_tags = 0;

  constexpr RowTables() : row_index{}, run_index{}, row_constant{}, run_constant{}, row_mask{}, run_mask{} {
    for (int b = 0; b < 64; ++b) row_index[b] = run_index[b] = 63;
    for (int k = 0; k < kRunMax; ++k) {
      const size_t at = k * kStride;
      if (k < kRowMax) row_tags |= uint64_t{1} << (18 + at + 8);
      run_tags |= uint64_t{1} << (at + 8);
      run_constant[at] = static_cast<uint8_t>(Width + 1);
      for (size_t j = 0; j < Width; ++j) {
        if (k < kRowMax) row_index[18 + at + 9 + j] = static_cast<uint8_t>(k * Width + j);
        run_index[at + 9 + j] = static_cast<uint8_t>(k * Width + j);
      }
    }
    for (int elements = 0; elements <= kRowMax; ++elements) {
      uint8_t* bytes = row_constant[elements];
      const uint64_t size = 9 + static_cast<uint64_t>(elements) * kStride;
      bytes[0] = 1;
      for (int b = 0; b < 8; ++b) {
        bytes[1 + b] = static_cast<uint8_t>(size >> (8 * b));
        bytes[10 + b] = static_cast<uint8_t>(static_cast<uint64_t>(elements) >> (8 * b));
      }
      for (int k = 0; k < elements; ++k) bytes[18 + k * kStride] = static_cast<uint8_t>(Width + 1);
      row_mask[elements] = (uint64_t{1} << (elements * Width)) - 1;
    }
    for (int elements = 0; elements <= kRunMax; ++elements) {
      run_mask[elements] = (uint64_t{1} << (elements * Width)) - 1;
    }
  }
};
template <size_t Width>
constexpr RowTables<Width> kRowTables;

template <class OffsetT>
int64_t offset_at(const uint8_t* offsets, int i) {
  OffsetT value;
  std::memcpy(&value, offsets + i * static_cast<int64_t>(sizeof(OffsetT)), sizeof value);
  return static_cast<int64_t>(value);
}

// OffsetWidth 0: a fixed-size list. Checked: the block may hold null rows.
template <size_t Width, int OffsetWidth, bool Checked>
uint8_t* write_rows(const PlainListBlock& block, uint8_t* p) {
  using Tables = RowTables<Width>;
  const Tables& tables = kRowTables<Width>;
  const __m512i element_tag = _mm512_set1_epi8(static_cast<char>(block.tag));
  const __m512i row_index = _mm512_load_si512(tables.row_index);
  const __m512i row_tags = _mm512_mask_set1_epi8(_mm512_maskz_mov_epi8(tables.row_tags, element_tag), uint64_t{1} << 9,
                                                 static_cast<char>(block.list_tag));
  const uint64_t valid = block.valid;
  const int count = block.count;
  const uint8_t* const values = block.values;
  const uint8_t* const offsets = block.offsets;
  auto start = [&](int i) -> int64_t {
    if constexpr (OffsetWidth == 0) {
      return block.first + i * block.list_size;
    } else if constexpr (OffsetWidth == 4) {
      return offset_at<int32_t>(offsets, i);
    } else {
      return offset_at<int64_t>(offsets, i);
    }
  };
  int64_t begin = start(0);
  for (int i = 0; i < count; ++i) {
    const int64_t end = start(i + 1);
    const int64_t elements = end - begin;
    const uint8_t* const value = values + begin * static_cast<int64_t>(Width);
    begin = end;
    if (Checked && ((valid >> i) & 1) == 0) {
      *p++ = 0;
      continue;
    }
    if (elements <= Tables::kRowMax) {
      // Only the row's own element bytes are loaded; the masked-off ones are never read.
      const __m512i loaded = _mm512_maskz_loadu_epi8(tables.row_mask[elements], value);
      const __m512i moved = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, row_index, loaded);
      const __m512i row = _mm512_ternarylogic_epi64(moved, _mm512_load_si512(tables.row_constant[elements]), row_tags,
                                                    0xFE);  // a | b | c
      _mm512_storeu_si512(p, row);
      p += 18 + elements * static_cast<int64_t>(Tables::kStride);
      continue;
    }
    const uint64_t size = 9 + static_cast<uint64_t>(elements) * Tables::kStride;
    const uint64_t elements_u64 = static_cast<uint64_t>(elements);
    p[0] = 1;
    std::memcpy(p + 1, &size, 8);
    p[9] = block.list_tag;
    std::memcpy(p + 10, &elements_u64, 8);
    p += 18;
    const __m512i run_index = _mm512_load_si512(tables.run_index);
    const __m512i run_constant =
        _mm512_mask_mov_epi8(_mm512_load_si512(tables.run_constant), tables.run_tags, element_tag);
    for (int64_t e = 0; e < elements; e += Tables::kRunMax) {
      const int64_t run = elements - e < Tables::kRunMax ? elements - e : Tables::kRunMax;
      const __m512i loaded = _mm512_maskz_loadu_epi8(tables.run_mask[run], value + e * static_cast<int64_t>(Width));
      const __m512i moved = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, run_index, loaded);
      _mm512_storeu_si512(p, _mm512_or_si512(moved, run_constant));
      p += run * static_cast<int64_t>(Tables::kStride);
    }
  }
  return p;
}

template <size_t Width, int OffsetWidth>
uint8_t* write_checked(const PlainListBlock& block, uint8_t* p) {
  const uint64_t all = block.count == 64 ? ~uint64_t{0} : (uint64_t{1} << block.count) - 1;
  if (block.valid == all) return write_rows<Width, OffsetWidth, false>(block, p);
  return write_rows<Width, OffsetWidth, true>(block, p);
}

template <size_t Width>
uint8_t* write_offsets(const PlainListBlock& block, uint8_t* p) {
  switch (block.offset_width) {
    case 0: return write_checked<Width, 0>(block, p);
    case 8: return write_checked<Width, 8>(block, p);
    default: return write_checked<Width, 4>(block, p);
  }
}

}  // namespace

uint8_t* write_avx512(const PlainListBlock& block, uint8_t* p) {
  switch (block.width) {
    case 1: return write_offsets<1>(block, p);
    case 2: return write_offsets<2>(block, p);
    case 4: return write_offsets<4>(block, p);
    case 8: return write_offsets<8>(block, p);
    default: return write_offsets<16>(block, p);
  }
}

}  // namespace qv::framed_lists
#endif
