#include "base/mapped_block.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qv {
namespace {

// A heap block's pages go back to the kernel before it is freed, but only the whole pages inside it: the bytes
// of a partial page at either end may belong to the allocator's records or to a neighbouring block, and must
// stay as they were. The handed-back pages are no longer resident and read as zeros.
TEST(DiscardWholePages, ReleasesOnlyTheWholePagesInsideTheBlock) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t span = 40 * page;
  auto* region = static_cast<uint8_t*>(std::aligned_alloc(page, span));
  ASSERT_NE(region, nullptr);
  struct Case {
    size_t from, bytes;
  };
  // Unaligned at both ends; aligned at both ends; less than a page inside one page; crossing one boundary only.
  for (const Case& c : {Case{100, 17 * page + 5}, Case{20 * page, 8 * page}, Case{30 * page + 10, page - 20},
                        Case{33 * page - 8, 16}}) {
    SCOPED_TRACE(c.from);
    std::memset(region, 0xAB, span);
    discard_whole_pages(region + c.from, c.bytes);
    const size_t first = (c.from + page - 1) / page, last = (c.from + c.bytes) / page;  // whole pages [first, last)
    std::vector<unsigned char> resident(span / page);
    ASSERT_EQ(::mincore(region, span, resident.data()), 0);
    for (size_t p = 0; p < span / page; ++p) {
      const bool inside = p >= first && p < last;
      EXPECT_EQ(resident[p] & 1, inside ? 0 : 1) << "page " << p;
      EXPECT_EQ(region[p * page], inside ? 0 : 0xAB) << "page " << p;
      EXPECT_EQ(region[p * page + page - 1], inside ? 0 : 0xAB) << "page " << p;
    }
  }
  std::free(region);
}

}  // namespace
}  // namespace qv
