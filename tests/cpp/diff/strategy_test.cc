/*
 * Checks how a diff chooses between working in memory and in partitions, and how the texts for the
 * spill policy and output format are parsed. The choice compares a memory estimate, made from the
 * size hints and the number of fields, with a share of the memory limit. The cases sit on the
 * boundaries of that arithmetic, where a wrapped product or sum would make a huge input look
 * small.
 */
#include <gtest/gtest.h>

#include "diff/diff.h"

namespace qv {
namespace {

constexpr uint64_t kMax = UINT64_MAX;

TEST(DiffStrategy, EstimateFollowsTheFormulaAndSaturates) {
  struct Case {
    uint64_t input, before, after, fields, expected;
  };
  // The expected values follow 2 x input + (before + after) x (256 + 32 x fields). The first row
  // is 100000000 + 200000 x 576 = 215200000. The later rows overflow one step each, and the result
  // must stay at the maximum.
  const Case cases[] = {
      {50000000, 100000, 100000, 10, 215200000},
      {100000000, 1000000, 1000000, 10, 1352000000},
      {0, 0, 0, 0, 0},
      {0, 1, 0, 0, 256},
      {uint64_t{1} << 63, 0, 0, 1, kMax},         // the doubling saturates
      {0, kMax, 1, 1, kMax},                        // the sum of the row hints
      {0, 1, 0, uint64_t{1} << 59, kMax},           // 32 x F
      {0, 2, 0, (kMax - 256) / 32, kMax},           // the product
      {kMax / 2, 1, 0, 0, kMax},                     // the final sum
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diff_memory_estimate(c.input, c.before, c.after, c.fields), c.expected)
        << c.input << " " << c.before << " " << c.after << " " << c.fields;
  }
}

TEST(DiffStrategy, AutoNeedsAllHintsAndAFittingEstimate) {
  // The threshold is three quarters of the memory. With 10 fields the first hints estimate
  // 215200000 and fit, while the second give 1352000000 and do not.
  const uint64_t memory = 536870912;  // threshold 402653184
  const DiffSizeHints fits{100000, 100000, 50000000};
  const DiffSizeHints too_big{1000000, 1000000, 100000000};
  EXPECT_EQ(choose_diff_strategy(SpillPolicy::Auto, fits, 10, memory), DiffStrategy::InMemory);
  EXPECT_EQ(choose_diff_strategy(SpillPolicy::Auto, too_big, 10, memory), DiffStrategy::Partitioned);
  EXPECT_EQ(choose_diff_strategy(SpillPolicy::Never, too_big, 10, memory), DiffStrategy::InMemory);
  EXPECT_EQ(choose_diff_strategy(SpillPolicy::Never, DiffSizeHints{}, 10, memory), DiffStrategy::InMemory);
  // One missing hint is enough to choose partitions under Auto, however small the others are.
  EXPECT_EQ(choose_diff_strategy(SpillPolicy::Auto, DiffSizeHints{100000, 100000, std::nullopt}, 10, memory),
            DiffStrategy::Partitioned);
  EXPECT_EQ(choose_diff_strategy(SpillPolicy::Auto, DiffSizeHints{std::nullopt, 1, 1}, 10, memory),
            DiffStrategy::Partitioned);
  // An estimate equal to the threshold fits: 2 x 201326592 with no rows is exactly 402653184.
  EXPECT_EQ(choose_diff_strategy(SpillPolicy::Auto, DiffSizeHints{0, 0, 201326592}, 10, memory),
            DiffStrategy::InMemory);
  EXPECT_EQ(choose_diff_strategy(SpillPolicy::Auto, DiffSizeHints{0, 0, 201326593}, 10, memory),
            DiffStrategy::Partitioned);
  // 3 x max_memory_bytes saturates before the division; a saturated estimate still exceeds it.
  EXPECT_EQ(choose_diff_strategy(SpillPolicy::Auto, DiffSizeHints{0, 0, uint64_t{1} << 63}, 1, kMax),
            DiffStrategy::Partitioned);
  // The saturated product divided by 4 gives a threshold of 4611686018427387903. The hint doubles
  // to 4611686018427387902, one below it, and so still fits.
  EXPECT_EQ(choose_diff_strategy(SpillPolicy::Auto, DiffSizeHints{0, 0, 4611686018427387903 / 2}, 1, kMax),
            DiffStrategy::InMemory);
}

TEST(DiffStrategy, ArgumentTextsAreComparedExactly) {
  EXPECT_EQ(parse_spill_policy("never"), SpillPolicy::Never);
  EXPECT_EQ(parse_spill_policy("auto"), SpillPolicy::Auto);
  EXPECT_EQ(parse_diff_output_format("ipc"), DiffOutputFormat::ArrowIpc);
  EXPECT_EQ(parse_diff_output_format("arrow"), DiffOutputFormat::ArrowIpc);
  EXPECT_EQ(parse_diff_output_format("jsonl"), DiffOutputFormat::Jsonl);
  // Neither case nor surrounding spaces are adjusted, and an empty text is refused as well.
  for (const char* text : {"AUTO", "Never", " auto", ""}) EXPECT_THROW(parse_spill_policy(text), EngineError) << text;
  for (const char* text : {"JSONL", "xml", "Arrow"}) {
    try {
      parse_diff_output_format(text);
      FAIL() << text;
    } catch (const EngineError& error) {
      EXPECT_EQ(error.code(), ErrorCode::ContractInvalidJson);
      EXPECT_EQ(error_message(error), std::string("Unsupported diff output format `") + text +
                                          "`; expected jsonl or arrow");
    }
  }
}

}  // namespace
}  // namespace qv
