// The value sets against std::unordered_set: what they hold, what they refuse once frozen, and what they charge.
#include "scan/value_sets.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "hashtable/crafted_keys.h"

namespace qv {
namespace {

ResourceLimits limits(uint64_t memory) { return ResourceLimits{memory, 0, 100000, 100}; }

std::vector<uint64_t> word_values(size_t count, uint64_t range, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> values;
  for (size_t i = 0; i < count; ++i) values.push_back(random() % range);
  values.push_back(0);  // held beside the tables: 0 marks an empty slot
  return values;
}

// Texts that share long prefixes, of every length around the word boundaries, the empty one included.
std::vector<std::string> text_values(size_t count, uint64_t range, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::string> values;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t v = random() % range;
    values.push_back(std::string(v % 3 == 0 ? 40 : v % 17, 'p') + std::to_string(v));
  }
  values.push_back("");
  return values;
}

size_t add(U64Set& set, const std::vector<uint64_t>& values, size_t at, size_t n, uint32_t* missing) {
  return set.add_block(values.data() + at, n, missing);
}

size_t add(ByteSet& set, const std::vector<std::string>& values, size_t at, size_t n, uint32_t* missing) {
  std::string_view views[kSetBlock];
  for (size_t k = 0; k < n; ++k) views[k] = values[at + k];
  return set.add_block(views, n, missing);
}

// Feeds `values` twice in blocks. The set plus what it refused must be every value exactly once: a value once
// refused stays refused, one once held is never refused. Chains cannot tell whether they hold a word they refuse,
// so for a chained U64Set the words drained (each at least once) and those refused must cover every value, and
// its count must be the number of words drained.
template <class Set, class Value>
void check_against_model(const std::vector<Value>& values, uint64_t memory, uint64_t budget_limit,
                         bool expect_frozen, bool expect_chained = false) {
  const ResourceAccount account = root_account(limits(memory));
  SetBudget budget{budget_limit, 0};
  std::unordered_set<Value> held, refused, all(values.begin(), values.end());
  {
    Set set(account, budget, 0x5eed);
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t at = 0; at < values.size(); at += kSetBlock) {
        const size_t n = std::min(kSetBlock, values.size() - at);
        uint32_t missing[kSetBlock];
        const size_t missed = add(set, values, at, n, missing);
        std::unordered_set<size_t> missed_here;
        for (size_t k = 0; k < missed; ++k) missed_here.insert(missing[k]);
        for (size_t k = 0; k < n; ++k) {
          const Value& value = values[at + k];
          if (missed_here.count(k) != 0) {
            refused.insert(value);
          } else {
            held.insert(value);
          }
        }
      }
    }
    EXPECT_EQ(!refused.empty(), expect_frozen);
    EXPECT_LE(budget.held, budget.limit);
    EXPECT_EQ(account.memory_used(), budget.held);
    bool chained = false;
    if constexpr (std::is_same_v<Set, U64Set>) chained = set.chained();
    EXPECT_EQ(chained, expect_chained);
    if (chained) {
      if constexpr (std::is_same_v<Set, U64Set>) {
        const uint64_t count = set.count();
        std::unordered_set<Value> drained;
        set.drain([&](uint64_t word) { drained.insert(word); });
        EXPECT_EQ(count, drained.size());
        for (const Value& value : all) {
          ASSERT_TRUE(drained.count(value) != 0 || refused.count(value) != 0) << "a value was lost";
        }
        EXPECT_EQ(account.memory_used(), 0u);
      }
    } else {
      for (const Value& value : refused) ASSERT_EQ(held.count(value), 0u) << "a value was both held and refused";
      EXPECT_EQ(set.size(), held.size());
      EXPECT_EQ(held.size() + refused.size(), all.size());
    }
  }
  EXPECT_EQ(budget.held, 0u);
  EXPECT_EQ(account.memory_used(), 0u);
}

TEST(ValueSets, WordsAgreeWithAModel) {
  for (uint64_t range : {uint64_t{5}, uint64_t{3000}, UINT64_MAX}) {
    SCOPED_TRACE(range);
    check_against_model<U64Set>(word_values(20000, range, 1), 64 << 20, 64 << 20, false);
  }
  // Past a small table the words go to chains: mostly repeated, mostly new, and all new ones.
  for (uint64_t range : {uint64_t{100000}, uint64_t{400000}, UINT64_MAX}) {
    SCOPED_TRACE(range);
    check_against_model<U64Set>(word_values(300000, range, 10), 64 << 20, 64 << 20, false, true);
  }
}

TEST(ValueSets, TextsAgreeWithAModel) {
  for (uint64_t range : {uint64_t{5}, uint64_t{3000}, UINT64_MAX}) {
    SCOPED_TRACE(range);
    check_against_model<ByteSet>(text_values(20000, range, 2), 64 << 20, 64 << 20, false);
  }
}

TEST(ValueSets, FrozenByTheBudgetOrTheAccount) {
  // Refused by the scan's budget, then by the account with the budget unlimited.
  check_against_model<U64Set>(word_values(20000, 8000, 3), 64 << 20, 16 << 10, true);
  check_against_model<U64Set>(word_values(20000, 8000, 4), 16 << 10, UINT64_MAX, true);
  check_against_model<ByteSet>(text_values(20000, 8000, 5), 64 << 20, 48 << 10, true);
  check_against_model<ByteSet>(text_values(20000, 8000, 6), 48 << 10, UINT64_MAX, true);
  // No memory at all: every value but the word 0 is refused.
  check_against_model<U64Set>(word_values(1000, 100, 7), 0, 0, true);
  // Chains that run out: of budget while they still find duplicates to drop, and of memory with new words only.
  check_against_model<U64Set>(word_values(400000, 250000, 11), 64 << 20, 1 << 21, true, true);
  check_against_model<U64Set>(word_values(400000, UINT64_MAX, 12), 3 << 20, UINT64_MAX, true, true);
}

// Keys crafted against a known secret flood a set hashed under it (the top bits pick a partition, the low ones a
// slot; a ByteSet's are those of its table_hash), and cost what random keys cost under a secret of the scan's.
TEST(ValueSets, CraftedKeysFloodOnlyTheSecretTheyWereCraftedFor) {
  constexpr size_t n = 1000;
  const auto words = test::crafted_keys(
      n, 10, [](uint64_t i) { return i + 1; }, [](uint64_t w) { return hash_word(w, test::kKnownSeed); }, 6);
  std::vector<std::string> texts;
  for (const auto& text : test::crafted_keys(
           n, 10,
           [](uint64_t i) {
             std::array<char, 16> text{'c', 'u', 's', 't', 'o', 'm', 'e', 'r', '-'};
             std::memcpy(text.data() + 9, &i, 7);  // its number as bytes, not digits: cheap to try many
             return text;
           },
           [](const std::array<char, 16>& s) {
             return ByteSet::table_hash(hash_bytes(s.data(), s.size(), test::kKnownSeed));
           },
           6)) {
    texts.emplace_back(text.data(), text.size());
  }
  const std::vector<uint64_t> random_words = word_values(n, UINT64_MAX, 8);
  const std::vector<std::string> random_texts = text_values(n, UINT64_MAX, 9);
  auto feed = [](auto& set, const auto& values) {
    for (size_t at = 0; at < values.size(); at += kSetBlock) {
      uint32_t missing[kSetBlock];
      ASSERT_EQ(add(set, values, at, std::min(kSetBlock, values.size() - at), missing), 0u);
    }
  };
  auto probes = [&](auto make_set, const auto& values, const HashSeed& seed) {
    return test::probes_of([&] {
      const ResourceAccount account = root_account(limits(64 << 20));
      SetBudget budget{64 << 20, 0};
      auto set = make_set(account, budget, seed);
      feed(set, values);
    });
  };
  auto words_set = [](const ResourceAccount& a, SetBudget& b, const HashSeed& s) { return U64Set(a, b, s); };
  auto texts_set = [](const ResourceAccount& a, SetBudget& b, const HashSeed& s) { return ByteSet(a, b, s); };
  const HashSeed secret = HashSeed::random();
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "words" : "texts");
    auto run = [&](bool crafted, const HashSeed& seed) {
      if (kind == 0) return probes(words_set, crafted ? words : random_words, seed);
      return probes(texts_set, crafted ? texts : random_texts, seed);
    };
    const uint64_t plain = run(false, secret);
    const uint64_t flooded = run(true, test::kKnownSeed);
    const uint64_t crafted = run(true, secret);
    EXPECT_GT(flooded, uint64_t{n} * n / 8);
    EXPECT_LT(crafted, 2 * plain);
  }
}

}  // namespace
}  // namespace qv
