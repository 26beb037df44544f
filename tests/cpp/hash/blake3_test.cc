#include "hash/blake3.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hash/blake3_backend.h"
#include "hash/blake3_short.h"
#include "test_vectors.h"

namespace qv {
namespace {

struct VectorCase {
  size_t input_len;
  std::string hash;
  std::string keyed_hash;
};

struct VectorFile {
  std::string key;
  std::vector<VectorCase> cases;
};

// The string value after `"name": ` at or after `pos`; advances `pos` past it.
std::string string_member(const std::string& text, const std::string& name, size_t& pos) {
  size_t at = text.find("\"" + name + "\"", pos);
  if (at == std::string::npos) return {};
  size_t open = text.find('"', text.find(':', at) + 1);
  size_t close = text.find('"', open + 1);
  pos = close + 1;
  return text.substr(open + 1, close - open - 1);
}

// The vector file is a fixed, simple layout: a key, then cases of input_len, hash, keyed_hash, derive_key.
VectorFile load_vectors(const std::filesystem::path& path) {
  std::string text = test::read_file_bytes(path);
  VectorFile file;
  size_t pos = 0;
  file.key = string_member(text, "key", pos);
  for (;;) {
    size_t at = text.find("\"input_len\"", pos);
    if (at == std::string::npos) break;
    pos = text.find(':', at) + 1;
    VectorCase c;
    c.input_len = std::stoul(text.substr(pos, 20));
    c.hash = string_member(text, "hash", pos);
    c.keyed_hash = string_member(text, "keyed_hash", pos);
    file.cases.push_back(std::move(c));
  }
  return file;
}

std::string pattern_input(size_t size) {
  std::string input(size, '\0');
  for (size_t i = 0; i < size; ++i) input[i] = static_cast<char>(i % 251);
  return input;
}

std::string random_bytes(std::mt19937_64& rng, size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// Feeds `input` in pieces ending at the given cut points (sorted, within the input).
void feed_split(Blake3Hasher& hasher, const std::string& input, const std::vector<size_t>& cuts) {
  size_t start = 0;
  for (size_t cut : cuts) {
    hasher.update(input.data() + start, cut - start);
    start = cut;
  }
  hasher.update(input.data() + start, input.size() - start);
}

std::vector<size_t> random_cuts(std::mt19937_64& rng, size_t size) {
  std::vector<size_t> cuts;
  if (size == 0) return cuts;
  size_t count = rng() % 8;
  for (size_t i = 0; i < count; ++i) cuts.push_back(rng() % (size + 1));
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

std::string xof_hex(const Blake3Hasher& hasher, size_t size) {
  std::string out(size, '\0');
  hasher.finalize_xof(reinterpret_cast<uint8_t*>(out.data()), size);
  return hex_lower(reinterpret_cast<const uint8_t*>(out.data()), size);
}

// Runs the hasher on one backend for a scope, then restores the one that was active.
class ScopedBackend {
 public:
  explicit ScopedBackend(blake3::BackendKind kind) : saved_(blake3::active_backend().kind) {
    EXPECT_TRUE(blake3::select_backend(kind));
  }
  ~ScopedBackend() { blake3::select_backend(saved_); }

 private:
  blake3::BackendKind saved_;
};

std::vector<blake3::BackendKind> supported_backends() {
  std::vector<blake3::BackendKind> kinds;
  for (auto kind : {blake3::BackendKind::Portable, blake3::BackendKind::Sse41, blake3::BackendKind::Avx2,
                    blake3::BackendKind::Avx512}) {
    if (blake3::backend_supported(kind)) kinds.push_back(kind);
  }
  return kinds;
}

std::string backend_name(blake3::BackendKind kind) {
  ScopedBackend scoped(kind);
  return blake3::active_backend().name;
}

TEST(Blake3, OfficialVectorsWholeAndInPiecesOnEveryBackend) {
  QV_VECTORS_OR_SKIP(dir, "blake3");
  VectorFile file = load_vectors(dir / "test_vectors.json");
  ASSERT_EQ(file.key.size(), 32u);
  ASSERT_GT(file.cases.size(), 30u);
  Digest32 key;
  std::copy(file.key.begin(), file.key.end(), key.begin());
  std::mt19937_64 rng(3);
  for (blake3::BackendKind kind : supported_backends()) {
   SCOPED_TRACE("backend " + backend_name(kind));
   ScopedBackend scoped(kind);
   for (const VectorCase& c : file.cases) {
    SCOPED_TRACE("input_len " + std::to_string(c.input_len));
    std::string input = pattern_input(c.input_len);
    EXPECT_EQ(hex_lower(blake3_digest(input)), c.hash.substr(0, 64));
    EXPECT_EQ(hex_lower(blake3_keyed_digest(key, input)), c.keyed_hash.substr(0, 64));

    Blake3Hasher plain;
    plain.update(input);
    EXPECT_EQ(xof_hex(plain, c.hash.size() / 2), c.hash);
    Blake3Hasher keyed(key);
    keyed.update(input);
    EXPECT_EQ(xof_hex(keyed, c.keyed_hash.size() / 2), c.keyed_hash);

    for (int trial = 0; trial < 4; ++trial) {
      std::vector<size_t> cuts = random_cuts(rng, input.size());
      Blake3Hasher plain_pieces;
      feed_split(plain_pieces, input, cuts);
      EXPECT_EQ(hex_lower(plain_pieces.finalize()), c.hash.substr(0, 64));
      Blake3Hasher keyed_pieces(key);
      feed_split(keyed_pieces, input, cuts);
      EXPECT_EQ(xof_hex(keyed_pieces, c.keyed_hash.size() / 2), c.keyed_hash);
    }
   }
  }
}

// Each message in its own zero-padded slot, as blake3_short_digests reads them.
struct ShortSlots {
  explicit ShortSlots(const std::vector<std::string>& inputs) {
    for (const std::string& input : inputs) {
      std::string slot = input;
      slot.resize(short_message_slot_bytes(input.size()), '\0');
      slots.push_back(std::move(slot));
      lengths.push_back(static_cast<uint32_t>(input.size()));
    }
    for (const std::string& slot : slots) pointers.push_back(reinterpret_cast<const uint8_t*>(slot.data()));
  }
  std::vector<std::string> slots;
  std::vector<const uint8_t*> pointers;
  std::vector<uint32_t> lengths;
};

// Short messages side by side, one table on every backend: first messages that share whole leading blocks
// with the first one (whose chaining values are reused; some differ from it in one byte of such a block, and a
// message equal to it up to its own last block must not reuse that block), every length from 0 to one chunk,
// the official vectors (those longer than a chunk are hashed on their own, between batches of the others), then
// random lengths and runs of one block count (which fill the lanes). Calls of 1, 7, 8, 9 and all messages leave
// partial groups and full ones; each message sits in its own zero-padded slot. Expected: the official hash, or
// the portable single-input hasher.
TEST(Blake3, ShortDigestsEqualTheOfficialVectorsAndTheSingleInputHasher) {
  std::mt19937_64 rng(52);
  const std::string first = random_bytes(rng, kShortMessageMax);
  std::vector<std::string> inputs{first.substr(0, 300)};
  std::vector<std::string> expected;
  for (size_t len = 0; len <= kShortMessageMax; ++len) {
    std::string text = first.substr(0, len);
    if (len % 3 == 1) text[rng() % len] ^= 1;
    if (len % 5 == 2) text = std::string(len, static_cast<char>(len));
    inputs.push_back(text);
  }
  for (size_t blocks = 1; blocks <= 5; ++blocks) inputs.push_back(first.substr(0, 64 * blocks));
  for (size_t i = 0; i < 300; ++i) {
    inputs.push_back(random_bytes(rng, i % 2 == 0 ? rng() % (kShortMessageMax + 1) : 129 + rng() % 64));
  }
  {
    ScopedBackend portable(blake3::BackendKind::Portable);
    for (const std::string& input : inputs) expected.push_back(hex_lower(blake3_digest(input)));
  }
  // The official vectors join when present; the rest needs no files, so it runs everywhere.
  const std::filesystem::path dir = test::vectors_path() / "blake3";
  if (std::filesystem::is_directory(dir)) {
    size_t official = 0;
    for (const VectorCase& c : load_vectors(dir / "test_vectors.json").cases) {
      inputs.push_back(pattern_input(c.input_len));
      expected.push_back(c.hash.substr(0, 64));
      ++official;
    }
    ASSERT_GE(official, 10u);
  } else if (test::vectors_required()) {
    FAIL() << "test vectors required at " << dir;
  }

  const ShortSlots slots(inputs);
  const std::vector<const uint8_t*>& pointers = slots.pointers;
  const std::vector<uint32_t>& lengths = slots.lengths;
  for (blake3::BackendKind kind : supported_backends()) {
    SCOPED_TRACE("backend " + backend_name(kind));
    ScopedBackend scoped(kind);
    for (size_t count : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, inputs.size()}) {
      std::vector<uint8_t> out(32 * count);
      blake3_short_digests(pointers.data(), lengths.data(), count, out.data());
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(hex_lower(out.data() + 32 * i, 32), expected[i]) << "message " << i << " of " << count << ", "
                                                                   << lengths[i] << " bytes";
      }
    }
  }
}

// A message longer than a chunk first, last and between short ones, and two in a row.
TEST(Blake3, ShortDigestsTakeLongerMessagesOnTheirOwn) {
  std::mt19937_64 rng(62);
  std::vector<std::string> inputs;
  for (size_t len : {kShortMessageMax + 1, size_t{10}, size_t{64}, size_t{3000}, size_t{5000}, size_t{0}}) {
    inputs.push_back(random_bytes(rng, len));
  }
  for (size_t i = 0; i < 9; ++i) inputs.push_back(random_bytes(rng, 64));
  inputs.push_back(random_bytes(rng, 2 * kShortMessageMax));
  const ShortSlots slots(inputs);
  const std::vector<const uint8_t*>& pointers = slots.pointers;
  const std::vector<uint32_t>& lengths = slots.lengths;
  std::vector<uint8_t> out(32 * inputs.size());
  blake3_short_digests(pointers.data(), lengths.data(), inputs.size(), out.data());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(hex_lower(out.data() + 32 * i, 32), hex_lower(blake3_digest(inputs[i]))) << "message " << i;
  }
}

// Wide paths against the portable one on random inputs fed in random pieces, some cut at or next to chunk and
// block boundaries. Powers of two up to 512 chunks (and one byte either side) reach the largest subtree hashed in
// one go; random lengths up to 200 chunks reach every tail width of the wide paths.
TEST(Blake3, EveryBackendMatchesPortableOnRandomSplits) {
  std::mt19937_64 rng(1414);
  Digest32 key;
  for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
  std::vector<blake3::BackendKind> kinds = supported_backends();
  if (kinds.size() < 2) GTEST_SKIP() << "only the portable backend runs on this CPU";
  for (int trial = 0; trial < 60; ++trial) {
    size_t size = trial < 10 ? (size_t{1} << trial) * 1024 + (trial % 3) - 1 : rng() % (200 * 1024);
    std::string input = random_bytes(rng, size);
    std::vector<size_t> cuts = random_cuts(rng, size);
    for (int i = 0; i < 4 && size > 2048; ++i) {
      size_t boundary = (rng() % 2 == 0 ? 1024 : 64) * (1 + rng() % (size / 1024));
      size_t cut = std::min(size, boundary + rng() % 3 - 1);
      cuts.push_back(cut);
    }
    std::sort(cuts.begin(), cuts.end());
    SCOPED_TRACE("size " + std::to_string(size));
    std::string expected_plain, expected_keyed;
    for (blake3::BackendKind kind : kinds) {
      ScopedBackend scoped(kind);
      Blake3Hasher plain;
      feed_split(plain, input, cuts);
      Blake3Hasher keyed(key);
      feed_split(keyed, input, cuts);
      std::string got_plain = xof_hex(plain, 100);
      std::string got_keyed = xof_hex(keyed, 32);
      if (kind == blake3::BackendKind::Portable) {
        expected_plain = got_plain;
        expected_keyed = got_keyed;
        continue;
      }
      EXPECT_EQ(got_plain, expected_plain) << blake3::active_backend().name;
      EXPECT_EQ(got_keyed, expected_keyed) << blake3::active_backend().name;
    }
  }
}

// The wide backends' hash_many against the portable one for every input count up to two groups of the widest
// lanes and a rest (whole groups in one loop, then a rest in a padded group or alone), for one block (parents),
// two and a whole chunk's sixteen, with a counter that crosses 2^32 within and between groups.
TEST(Blake3, HashManyOfEveryCountMatchesPortable) {
  std::mt19937_64 rng(2024);
  const size_t max_count = 40;
  const std::string input = random_bytes(rng, max_count * Blake3Hasher::kChunkLen);
  std::vector<const uint8_t*> inputs;
  for (size_t i = 0; i < max_count; ++i) {
    inputs.push_back(reinterpret_cast<const uint8_t*>(input.data()) + i * Blake3Hasher::kChunkLen);
  }
  uint32_t key[8];
  for (uint32_t& word : key) word = static_cast<uint32_t>(rng());
  const uint64_t counter = (uint64_t{1} << 32) - 3;
  for (blake3::BackendKind kind : supported_backends()) {
    if (kind == blake3::BackendKind::Portable) continue;
    SCOPED_TRACE("backend " + backend_name(kind));
    const blake3::HashManyFn hash_many = [&] {
      ScopedBackend scoped(kind);
      return blake3::active_backend().hash_many;
    }();
    for (size_t blocks : {size_t{1}, size_t{2}, size_t{16}}) {
      for (bool increment : {false, true}) {
        for (size_t count = 1; count <= max_count; ++count) {
          std::vector<uint8_t> expected(32 * count), got(32 * count + 1, 0xA5);
          blake3::portable_backend().hash_many(inputs.data(), count, blocks, key, counter, increment, 16, 1, 2,
                                               expected.data());
          hash_many(inputs.data(), count, blocks, key, counter, increment, 16, 1, 2, got.data());
          ASSERT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()))
              << count << " inputs of " << blocks << " blocks, increment " << increment;
          ASSERT_EQ(got.back(), 0xA5) << "wrote past " << count << " outputs";
        }
      }
    }
  }
}

// Splits at and around block and chunk boundaries, and one byte at a time, against one whole update.
TEST(Blake3, PiecesAtBoundariesMatchOneUpdate) {
  std::mt19937_64 rng(14);
  for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1023}, size_t{1024},
                      size_t{1025}, size_t{2048}, size_t{2049}, size_t{3 * 1024}, size_t{8 * 1024 + 1},
                      size_t{65 * 1024}, size_t{100 * 1024 + 17}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    std::string input = random_bytes(rng, size);
    Digest32 whole = blake3_digest(input);
    for (size_t boundary : {size_t{64}, size_t{1024}}) {
      for (long delta : {-1L, 0L, 1L}) {
        std::vector<size_t> cuts;
        for (size_t at = boundary; at < size; at += boundary) {
          long cut = static_cast<long>(at) + delta;
          if (cut > 0 && static_cast<size_t>(cut) <= size) cuts.push_back(static_cast<size_t>(cut));
        }
        Blake3Hasher hasher;
        feed_split(hasher, input, cuts);
        EXPECT_EQ(hasher.finalize(), whole) << "boundary " << boundary << " delta " << delta;
      }
    }
    if (size <= 3 * 1024) {
      Blake3Hasher bytewise;
      for (char c : input) bytewise.update(&c, 1);
      EXPECT_EQ(bytewise.finalize(), whole);
    }
  }
}

TEST(Blake3, FinalizeKeepsStateAndResetRestarts) {
  std::mt19937_64 rng(7);
  std::string first = random_bytes(rng, 5000);
  std::string second = random_bytes(rng, 3000);
  Blake3Hasher hasher;
  hasher.update(first);
  EXPECT_EQ(hasher.finalize(), blake3_digest(first));
  Blake3Hasher copy = hasher;
  hasher.update(second);
  EXPECT_EQ(hasher.finalize(), blake3_digest(first + second));
  EXPECT_EQ(copy.finalize(), blake3_digest(first));

  Digest32 key{};
  key[0] = 1;
  Blake3Hasher keyed(key);
  keyed.update(first);
  keyed.reset();
  keyed.update(second);
  EXPECT_EQ(keyed.finalize(), blake3_keyed_digest(key, second));
  EXPECT_NE(keyed.finalize(), blake3_digest(second));
}

TEST(Blake3, HexLower) {
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_lower(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(hex_lower(bytes, 0), "");
}

}  // namespace
}  // namespace qv
