// The generated tables against the Unicode Character Database files they were generated from, read
// independently here, for every code point. Skipped when the files (Debian's unicode-data package, or the
// folder named by QV_UCD) are absent or of another version.
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hash/blake3.h"
#include "hash/hex.h"

namespace qv {
namespace {

// One past the last code point, 0x10FFFF, so it serves as both table size and loop bound.
constexpr uint32_t kCodePoints = 0x110000;

std::string ucd_dir() {
  const char* named = std::getenv("QV_UCD");
  return named != nullptr ? named : "/usr/share/unicode";
}

// A file that cannot be opened gives an empty vector, which the caller takes as absence and skips.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

//! The property's code points from a PropList-style file: "0009..000D    ; White_Space # ...".
std::vector<bool> property_of(const std::vector<std::string>& lines, const std::string& name) {
  // Code points the file does not list for the property stay false.
  std::vector<bool> has(kCodePoints, false);
  for (const std::string& line : lines) {
    // With no '#' the find gives npos and the whole line is kept. A pure comment line becomes
    // empty, has no semicolon and is passed over.
    const std::string body = line.substr(0, line.find('#'));
    const size_t semicolon = body.find(';');
    if (semicolon == std::string::npos) continue;
    // Reading one word through the stream drops the spaces around the name. The whole word is then
    // compared, so Other_Alphabetic does not count as Alphabetic.
    std::istringstream prop(body.substr(semicolon + 1));
    std::string value;
    prop >> value;
    if (value != name) continue;
    const std::string codes = body.substr(0, semicolon);
    const size_t dots = codes.find("..");
    // stoul stops at the first character that is not a hex digit, so "0009..000D    " gives 9 here
    // and, from past the dots, 0xD for the last code point. Both ends belong to the range.
    const uint32_t first = std::stoul(codes, nullptr, 16);
    const uint32_t last = dots == std::string::npos ? first : std::stoul(codes.substr(dots + 2), nullptr, 16);
    for (uint32_t cp = first; cp <= last; ++cp) has[cp] = true;
  }
  return has;
}

TEST(UnicodeTables, AgreeWithTheDatabaseFilesForEveryCodePoint) {
  const std::string dir = ucd_dir();
  const std::vector<std::string> data = lines_of(dir + "/UnicodeData.txt");
  const std::vector<std::string> props = lines_of(dir + "/PropList.txt");
  const std::vector<std::string> derived = lines_of(dir + "/DerivedCoreProperties.txt");
  if (data.empty() || props.empty() || derived.empty()) GTEST_SKIP() << "no Unicode Character Database at " << dir;
  // The version is read from this file alone, whose first line carries it.
  const std::string expected_header = "# DerivedCoreProperties-" + std::string(unicode_version()) + ".txt";
  if (derived[0] != expected_header) GTEST_SKIP() << dir << " holds another version: " << derived[0];

  // Indexed by the numeric value of GeneralCategory, so the names must stay in the order of its
  // enumerators.
  static const char* const kNames[] = {"Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
                                       "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
                                       "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn"};
  // UnicodeData.txt does not list unassigned code points, so what no line fills must already read
  // Cn.
  std::vector<std::string> category(kCodePoints, "Cn");
  uint32_t range_first = 0;
  for (const std::string& line : data) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ';');) fields.push_back(field);
    ASSERT_GE(fields.size(), 3u) << line;
    const uint32_t cp = std::stoul(fields[0], nullptr, 16);
    const std::string& name = fields[1];
    // Large blocks are given as two lines, "<..., First>" and "<..., Last>". The first only stores
    // the start; the second fills the whole block with its own category, so the pair must come in
    // that order.
    if (name.ends_with(", First>")) {
      range_first = cp;
      continue;
    }
    const uint32_t first = name.ends_with(", Last>") ? range_first : cp;
    for (uint32_t c = first; c <= cp; ++c) category[c] = fields[2];
  }
  const std::vector<bool> white_space = property_of(props, "White_Space");
  const std::vector<bool> join_control = property_of(props, "Join_Control");
  const std::vector<bool> alphabetic = property_of(derived, "Alphabetic");
  const std::vector<bool> grapheme_extend = property_of(derived, "Grapheme_Extend");

  size_t mismatches = 0;
  // Stops after ten mismatches, so that a wholly different table does not print over a million
  // failures.
  for (uint32_t cp = 0; cp < kCodePoints && mismatches < 10; ++cp) {
    const bool same = kNames[static_cast<int>(general_category(cp))] == category[cp] &&
                      is_white_space(cp) == white_space[cp] && is_join_control(cp) == join_control[cp] &&
                      is_alphabetic(cp) == alphabetic[cp] && is_grapheme_extend(cp) == grapheme_extend[cp];
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << cp << ": the tables differ from " << dir;
    }
  }
  // A value past the last code point must answer Cn too.
  EXPECT_EQ(general_category(0x110000), GeneralCategory::Cn);
}

// The answers of ICU 72 (Unicode 15.0), which the module asked before these tables, recorded for every code
// point as two bytes (the category in GeneralCategory order; White_Space 1, Grapheme_Extend 2, Alphabetic 4,
// Join_Control 8) and kept as the BLAKE3 digest of the whole.
TEST(UnicodeTables, AgreeWithTheAnswersIcuGaveForEveryCodePoint) {
  std::string answers;
  answers.reserve(2 * kCodePoints);
  for (uint32_t cp = 0; cp < kCodePoints; ++cp) {
    // The letter A gives the bytes 0 and 4 (Lu, Alphabetic), a space 22 and 1 (Zs, White_Space).
    // Reordering the enumerators or changing a bit below therefore changes the digest, even if the
    // tables stay the same.
    answers += static_cast<char>(general_category(cp));
    answers += static_cast<char>((is_white_space(cp) ? 1 : 0) | (is_grapheme_extend(cp) ? 2 : 0) |
                                 (is_alphabetic(cp) ? 4 : 0) | (is_join_control(cp) ? 8 : 0));
  }
  // A mismatch here says only that some answer changed; the database test above names the code
  // points.
  EXPECT_EQ(hex_lower(blake3_digest(answers)), "518d1075a174f948efdcbe3d0ae23fc7f4206037dfbfa56d20ac4e011c976d26");
}

TEST(UnicodeTables, RangeSetOperations) {
  // Both ends are inclusive, so 0x20 and 0x21 touch without overlapping. The union must join such
  // neighbours to come out as the single range 0-50.
  const std::vector<CodePointRange> a = {{0x10, 0x20}, {0x30, 0x40}};
  const std::vector<CodePointRange> b = {{0x0, 0x12}, {0x21, 0x2F}, {0x3F, 0x50}};
  auto text = [](const std::vector<CodePointRange>& ranges) {
    std::ostringstream out;
    for (const CodePointRange& r : ranges) out << std::hex << r.first << "-" << r.last << " ";
    return out.str();
  };
  EXPECT_EQ(text(union_ranges({a, b})), "0-50 ");
  // b covers 10-12 of the first range and 3f-40 of the second, which leaves 13-20 and 30-3e.
  EXPECT_EQ(text(subtract_ranges(a, b)), "13-20 30-3e ");
  EXPECT_EQ(text(complement_ranges(a)), "0-f 21-2f 41-10ffff ");
  EXPECT_EQ(text(complement_ranges(complement_ranges(a))), text(a));
  // Sixteen characters hold the ASCII digits, the Arabic-Indic digits and the start of the next
  // range.
  EXPECT_EQ(text(category_ranges({GeneralCategory::Nd})).substr(0, 16), "30-39 660-669 6f");
}

TEST(UnicodeTables, TrimmingByWhiteSpace) {
  // Trimming goes by whole encoded characters, not bytes: the lone byte A0 stays, though U+00A0,
  // encoded as C2 A0, is removed. In the last row the first three bytes are U+2000 and go, while
  // the fourth belongs to no character and stops the trimming from both ends.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\x1c\x1fx", "\x1c\x1fx"},  // information separators are not White_Space
      {"\u00a0\u3000x\u2029\u0085", "x"},
      {"\u200bx\ufeff", "\u200bx\ufeff"},  // zero-width characters are not either
      {"\u2003\u00e9", "\u00e9"},
      {"\u00e9\u2003", "\u00e9"},
      {"x\xa0", "x\xa0"},        // a stray continuation byte is kept
      {"\xe2\x80 ", "\xe2\x80"},  // so is a truncated sequence
      {"\xe2\x80\x80\x80", "\x80"},  // U+2000 then a stray byte
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

}  // namespace
}  // namespace qv
