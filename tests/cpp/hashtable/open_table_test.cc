// The one table under every table keyed by data: keys crafted against a known secret flood it under that secret
// and cost what random keys cost under a secret of the call's.
#include "hashtable/open_table.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "hashtable/crafted_keys.h"

namespace qv {
namespace {

using test::crafted_keys;
using test::kKnownSeed;
using test::probes_of;

// Inserts every key once, growing at three quarters as the value sets do; returns the distinct keys held.
uint64_t insert_words(const std::vector<uint64_t>& keys, const HashSeed& seed) {
  OpenTable<WordSlot> table;
  CoveredMemory memory;
  auto home = [&](const WordSlot& slot) { return hash_word(slot.word, seed); };
  for (uint64_t key : keys) {
    if (table.full()) table.resize(table.capacity() == 0 ? 16 : 2 * table.capacity(), memory, home);
    const auto probe = table.find(hash_word(key, seed), [key](const WordSlot& s) { return s.word == key; });
    if (!probe.found) table.put(probe.slot, WordSlot{key});
  }
  return table.size();
}

uint64_t insert_strings(const std::vector<std::string>& keys, const HashSeed& seed) {
  OpenTable<RefSlot> table(TableLoad::Half);
  CoveredMemory memory;
  auto home = [](const RefSlot& slot) { return slot.hash; };
  for (const std::string& key : keys) {
    if (table.full()) table.resize(table.capacity() == 0 ? 16 : 2 * table.capacity(), memory, home);
    const uint64_t hash = hash_bytes(key, seed);
    const auto probe = table.find(hash, [&](const RefSlot& s) {
      return s.hash == hash && *reinterpret_cast<const std::string*>(s.ref) == key;
    });
    if (!probe.found) table.put(probe.slot, RefSlot{hash, reinterpret_cast<uint64_t>(&key)});
  }
  return table.size();
}

TEST(OpenTable, CraftedKeysFloodOnlyTheSecretTheyWereCraftedFor) {
  constexpr size_t n = 1500;
  // Words near each other, as ids are; strings of one length and a shared prefix, as diff keys are.
  const auto words = crafted_keys(n, 11, [](uint64_t i) { return 1000 + i; },
                                  [](uint64_t w) { return hash_word(w, kKnownSeed); });
  const auto strings = crafted_keys(n, 12, [](uint64_t i) { return "order-" + std::to_string(10000000 + i); },
                                    [](const std::string& s) { return hash_bytes(s, kKnownSeed); });
  std::mt19937_64 random(7);
  std::vector<uint64_t> random_words;
  std::vector<std::string> random_strings;
  for (size_t i = 0; i < n; ++i) {
    random_words.push_back(random() | 1);
    random_strings.push_back("order-" + std::to_string(10000000 + random() % 90000000));
  }
  struct Case {
    const char* name;
    std::function<uint64_t(const HashSeed&)> crafted, plain;
  };
  const Case cases[] = {
      {"words", [&](const HashSeed& s) { return insert_words(words, s); },
       [&](const HashSeed& s) { return insert_words(random_words, s); }},
      {"strings", [&](const HashSeed& s) { return insert_strings(strings, s); },
       [&](const HashSeed& s) { return insert_strings(random_strings, s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HashSeed secret = HashSeed::random();
    const uint64_t plain = probes_of([&] { c.plain(secret); });
    const uint64_t flooded = probes_of([&] { EXPECT_EQ(c.crafted(kKnownSeed), n); });
    const uint64_t crafted = probes_of([&] { EXPECT_EQ(c.crafted(secret), n); });
    EXPECT_GT(flooded, uint64_t{n} * n / 4);  // every key walks the run of those before it
    EXPECT_LT(plain, 8 * n);  // linear probing up to three quarters full
    EXPECT_LT(crafted, 2 * plain);
  }
}

}  // namespace
}  // namespace qv
