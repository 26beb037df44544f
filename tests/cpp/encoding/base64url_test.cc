/*
 * Checks the unpadded URL-safe base64 encoder and its strict decoder from four sides: stored
 * vectors, exact refusal messages, an exhaustive walk over short texts, and random round trips.
 * Decoding takes two steps whose order matters: base64url_refusal judges the text, and only an
 * accepted text has its bytes written. The local decode helper joins both steps and turns a
 * refusal into nullopt, so the tests can compare one optional with the expected bytes.
 */
#include "encoding/base64url.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "json/reader.h"
#include "test_vectors.h"

namespace qv {
namespace {

// Takes two digits per byte. An unpaired last digit is dropped, so "616" gives the single byte
// 0x61, and an empty string gives no bytes.
std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::optional<std::vector<uint8_t>> decode(std::string_view text) {
  if (base64url_refusal(text).has_value()) return std::nullopt;
  // The decoder receives neither a buffer size nor a way to report failure, so the buffer must
  // have its full size beforehand.
  std::vector<uint8_t> out(base64url_decoded_size(text.size()));
  base64url_decode_accepted(text, out.data());
  return out;
}

TEST(Base64Url, PublicVectorsEncodeAndDecode) {
  QV_VECTORS_OR_SKIP(dir, "base64url");
  const JsonValue doc = parse_json(test::read_file_bytes(dir / "rfc4648_base64url.json"));
  size_t checked = 0;
  for (const char* group : {"rfc4648_section10", "rfc4648_section9_examples", "extra_derived"}) {
    for (const JsonValue& item : doc.find(group)->as_array()) {
      const std::vector<uint8_t> bytes = from_hex(std::string(item.find("input_hex")->as_string()));
      const std::string_view text = item.find("base64url_unpadded")->as_string();
      EXPECT_EQ(base64url_encode(bytes.data(), bytes.size()), text);
      // A refused text fails here even when the expected bytes are empty, because nullopt differs
      // from an empty vector.
      EXPECT_EQ(decode(text), bytes) << text;
      ++checked;
    }
  }
  for (const JsonValue& item : doc.find("decoder_reject")->as_array()) {
    EXPECT_TRUE(base64url_refusal(item.find("input")->as_string()).has_value()) << item.find("input")->as_string();
    ++checked;
  }
  // Without this count, a vector file with empty groups would pass with nothing compared.
  EXPECT_GT(checked, 20u);
}

TEST(Base64Url, RefusalMessages) {
  // 43 symbols carry 258 bits: 32 bytes and 2 spare bits. The 86-symbol texts carry 516 bits: 64
  // bytes and 4 spare bits. Spare bits must be zero, which is what the "Invalid last symbol" cases
  // break.
  const std::string key(43, 'A');
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {key + "=", "Invalid padding"},
      {std::string(86, 'A') + "==", "Invalid padding"},
      {"AA==", "Invalid padding"},
      {"AAA=", "Invalid padding"},
      {"A===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"AA=A", "Invalid symbol 61, offset 2."},    // a symbol after "=": the "=" is named
      {"AA==AAAA", "Invalid symbol 61, offset 2."},  // "=" before the last group
      {"AAAA=", "Invalid symbol 61, offset 4."},
      {"AAAAA=", "Invalid symbol 61, offset 5."},
      {"AAAAAA==", "Invalid padding"},
      {"AAAAA+AAA", "Invalid symbol 43, offset 5."},
      {"AAAAA/", "Invalid symbol 47, offset 5."},
      {"AA AA", "Invalid symbol 32, offset 2."},
      {key + "\n", "Invalid symbol 10, offset 43."},
      {"\xC3\xA9" "AA", "Invalid symbol 195, offset 0."},
      {std::string(41, 'A'), "Invalid input length: 41"},
      {"A", "Invalid input length: 1"},
      {"AAAAA", "Invalid input length: 5"},
      // A text leaving one character over names a bad last character before an earlier bad one; any other
      // length, or a last "=", goes through the ordinary left-to-right scan.
      {"A+AAAAAA\n", "Invalid symbol 10, offset 8."},
      {"A+AAAAA\n", "Invalid symbol 43, offset 1."},
      {"A+AA=", "Invalid symbol 43, offset 1."},
      {std::string(42, 'A') + "B", "Invalid last symbol 66, offset 42."},
      {std::string(42, 'A') + "D", "Invalid last symbol 68, offset 42."},
      {std::string(85, 'A') + "B", "Invalid last symbol 66, offset 85."},
      {std::string(85, 'A') + "P", "Invalid last symbol 80, offset 85."},
      {"Zh", "Invalid last symbol 104, offset 1."},
  };
  for (const Case& c : cases) {
    // A text accepted by mistake shows up as "accepted" beside the message that was expected.
    EXPECT_EQ(base64url_refusal(c.text).value_or("accepted"), c.message) << c.text;
  }
  // The last character may carry bits only where bytes are decoded.
  EXPECT_FALSE(base64url_refusal(std::string(42, 'A') + "E").has_value());
  // Q has the value 16, so its four low bits are zero; P, 15, is refused above. With only two
  // spare bits, E, 4, is already enough.
  EXPECT_FALSE(base64url_refusal(std::string(85, 'A') + "Q").has_value());
  EXPECT_FALSE(base64url_refusal("").has_value());
}

TEST(Base64Url, EachByteStringHasExactlyOneText) {
  // Every text of two and three symbols: the accepted ones decode to every 1- and 2-byte string exactly once.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<std::vector<uint8_t>> one;
  std::set<std::vector<uint8_t>> two;
  size_t accepted2 = 0;
  size_t accepted3 = 0;
  for (char a : alphabet) {
    for (char b : alphabet) {
      const std::string t2{a, b};
      if (auto bytes = decode(t2)) {
        ++accepted2;
        one.insert(*bytes);
        EXPECT_EQ(base64url_encode(bytes->data(), bytes->size()), t2);
      }
      for (char c : alphabet) {
        const std::string t3{a, b, c};
        if (auto bytes = decode(t3)) {
          ++accepted3;
          two.insert(*bytes);
        }
      }
    }
  }
  // 64 first symbols times the 4 second symbols with four zero low bits. The set having the same
  // size shows that no two accepted texts share their bytes.
  EXPECT_EQ(accepted2, 256u);
  EXPECT_EQ(one.size(), 256u);
  // The third symbol has two spare bits, which leaves 16 choices: 64 * 64 * 16.
  EXPECT_EQ(accepted3, 65536u);
  EXPECT_EQ(two.size(), 65536u);
}

TEST(Base64Url, RandomRoundTrips) {
  std::mt19937_64 random(27);
  for (size_t size = 0; size < 200; ++size) {
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    const std::string text = base64url_encode(bytes.data(), bytes.size());
    // This is size * 4 / 3 rounded up: 1 byte gives 2 symbols, 2 give 3, and 3 give 4.
    EXPECT_EQ(text.size(), (size * 4 + 2) / 3);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(decode(text), bytes) << text;
  }
}

}  // namespace
}  // namespace qv
