#include "execution/allowed_texts.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

// Membership against std::set for random lists of the sizes that are tested without the hash set: texts with
// NUL and high bytes, of every length up to past the 16 bytes compared as two words, empty ones included.
TEST(AllowedTexts, AgreesWithASetOnRandomLists) {
  std::mt19937_64 rng(20261216);
  const std::string alphabet("ab\0\xff", 4);
  const auto random_text = [&] {
    std::string text;
    for (size_t k = rng() % 20; k > 0; --k) text += alphabet[rng() % alphabet.size()];
    return text;
  };
  for (int list = 0; list < 2000; ++list) {
    std::set<std::string> expected;
    const size_t size = 1 + rng() % AllowedTexts::kScanLimit;
    while (expected.size() < size) expected.insert(random_text());
    const Allowlist entries(expected.begin(), expected.end());
    const AllowedTexts allowed(&entries);
    for (const std::string& member : expected) ASSERT_TRUE(allowed.contains(member)) << member.size();
    for (int probe = 0; probe < 100; ++probe) {
      const std::string text = random_text();
      ASSERT_EQ(allowed.contains(text), expected.count(text) != 0) << text.size();
    }
  }
}

}  // namespace
}  // namespace qv
