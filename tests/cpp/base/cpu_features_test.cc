#include "base/cpu_features.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "encoding/fixed_cells.h"
#include "encoding/framed_lists.h"
#include "execution/block_scan.h"
#include "hash/blake3_backend.h"
#include "text/ascii_scan.h"

namespace qv {
namespace {

// Every vector path chooses its portable form once the switch is thrown, whatever this CPU offers.
bool every_path_is_portable() {
  bool portable = blake3::active_backend().kind == blake3::BackendKind::Portable &&
                  !blake3::select_backend(blake3::BackendKind::Sse41) &&
                  text_detail::ascii_prefix_form(false) == text_detail::ascii_prefix_form(true) &&
                  block_scan::forms(false).outside_i64 == block_scan::forms(true).outside_i64 &&
                  block_scan::forms(false).outside_f64 == block_scan::forms(true).outside_f64 &&
                  framed_lists::form(false) == framed_lists::form(true);
  for (int width : {1, 2, 4, 8, 16}) {
    using encoding_detail::fixed_cells_form;
    portable = portable && fixed_cells_form(width, false) == fixed_cells_form(width, true);
  }
  return portable && !cpu::supports(cpu::kSse41) && !cpu::supports(0);
}

TEST(CpuFeatures, PortableSwitchReachesEveryVectorPath) {
  // A child started afresh, so that no choice was made before the switch.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(cpu::force_portable() && every_path_is_portable() ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
}

TEST(CpuFeatures, PortableSwitchIsRefusedOnceAChoiceWasMade) {
  const bool sse41 = cpu::supports(cpu::kSse41);
  EXPECT_FALSE(cpu::force_portable());
  EXPECT_EQ(cpu::supports(cpu::kSse41), sse41);
  EXPECT_TRUE(cpu::supports(0));
}

}  // namespace
}  // namespace qv
