#include "text/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "text/ascii_scan.h"

namespace qv {
namespace {

// The plain oracles: a byte loop, and Unicode's table of well-formed byte sequences read one byte at a time.
size_t ascii_oracle(const std::vector<uint8_t>& b) {
  size_t i = 0;
  while (i < b.size() && b[i] < 0x80) ++i;
  return i;
}

size_t utf8_oracle(const std::vector<uint8_t>& b) {
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t lead = b[i];
    size_t more = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (lead <= 0x7F) {
      more = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead == 0xE0) {
      more = 2, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      more = 2;
    } else if (lead == 0xED) {
      more = 2, high = 0x9F;
    } else if (lead == 0xF0) {
      more = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      more = 3;
    } else if (lead == 0xF4) {
      more = 3, high = 0x8F;
    } else {
      return i;
    }
    if (i + more >= b.size()) return i;
    for (size_t k = 1; k <= more; ++k) {
      const uint8_t c = b[i + k];
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return i;
    }
    i += more + 1;
  }
  return i;
}

// Pieces the random texts are made of: ASCII runs, well-formed sequences of every length and edge, and
// sequences refused for each reason (stray continuation, overlong, surrogate, above U+10FFFF, bad lead).
const std::vector<std::string> kPieces = {
    "a", "plain ascii text of some length, longer than one vector step ....", "\x7F", std::string(1, '\0'),
    "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
    "\xF4\x8F\xBF\xBF", "\xF3\xBF\xBF\xBF",
    "\x80", "\xBF", "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
    "\xF5\x80\x80\x80", "\xFF", "\xC2", "\xE1\x80", "\xF1\x80\x80", "\xC2\x41", "\xE1\x80\x41"};

std::vector<text_detail::AsciiPrefixFn> ascii_forms() {
  std::vector<text_detail::AsciiPrefixFn> forms = {text_detail::ascii_prefix_form(true)};
  if (text_detail::ascii_prefix_form(false) != forms[0]) forms.push_back(text_detail::ascii_prefix_form(false));
  return forms;
}

void expect_oracles(const std::vector<uint8_t>& bytes, const std::string& what) {
  const size_t ascii = ascii_oracle(bytes);
  const size_t valid = utf8_oracle(bytes);
  // Ending exactly at the end of an allocation, so a read past it shows under the address sanitizer; from an
  // aligned start and from an odd one.
  for (const size_t shift : {0, 1}) {
    std::vector<uint8_t> buffer(shift + bytes.size());
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(shift));
    const uint8_t* text = buffer.data() + shift;
    for (const auto form : ascii_forms()) ASSERT_EQ(form(text, bytes.size()), ascii) << what << ", shift " << shift;
    ASSERT_EQ(ascii_prefix(text, bytes.size()), ascii) << what;
    ASSERT_EQ(utf8_valid_prefix(text, bytes.size()), valid) << what << ", shift " << shift;
  }
}

TEST(Utf8, EscapesTheBytesOfNoWellFormedSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain caf\xc3\xa9 \xf0\x9f\x98\x80", "plain caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"a\xe2\x28" "b", "a\\xe2(b"},             // a lead byte whose sequence breaks off: only the lead is shown
      {"\xe2\x82\xe2\x82\xac", "\\xe2\\x82\xe2\x82\xac"},  // a broken sequence before a whole one
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},     // an encoded surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},             // an overlong form
      {"ok\xf0\x9f\x98", "ok\\xf0\\x9f\\x98"},   // the text ends inside a sequence
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
  };
  for (const auto& [text, escaped] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(escape_invalid_utf8(text), escaped);
  }
}

TEST(Utf8Scan, OneHighByteAtEveryOffsetAroundTheVectorWidths) {
  for (const size_t size : {0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 127, 128, 129, 130, 255, 256, 257, 300}) {
    const std::vector<uint8_t> ascii(size, 'x');
    expect_oracles(ascii, "all ASCII, size " + std::to_string(size));
    for (const uint8_t high : {uint8_t{0x80}, uint8_t{0xC3}, uint8_t{0xFF}}) {
      for (size_t at = 0; at < size; ++at) {
        std::vector<uint8_t> bytes = ascii;
        bytes[at] = high;
        expect_oracles(bytes, "size " + std::to_string(size) + ", byte " + std::to_string(high) + " at " +
                                  std::to_string(at));
        // A well-formed two-byte sequence there, or one cut by the end.
        if (at + 1 < size) bytes[at + 1] = 0xA9;
        expect_oracles(bytes, "size " + std::to_string(size) + ", pair at " + std::to_string(at));
      }
    }
  }
}

TEST(Utf8Scan, RandomTextsMatchThePlainOracles) {
  std::mt19937_64 rng(4040);
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> bytes;
    const size_t pieces = rng() % 40;
    // Mostly ASCII, so that long runs reach the wide steps and faults fall at every offset.
    for (size_t k = 0; k < pieces; ++k) {
      const std::string& piece = rng() % 3 == 0 ? kPieces[rng() % kPieces.size()] : kPieces[rng() % 2];
      bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    // Truncated tails: cut at a random point, often inside a sequence.
    if (round % 2 == 1 && !bytes.empty()) bytes.resize(rng() % bytes.size());
    expect_oracles(bytes, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace qv
