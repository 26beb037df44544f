/*
 * Answers property questions by binary search over the generated tables, and builds new range
 * lists from them. Binary properties are stored as closed ranges, while categories are stored as
 * runs that each end where the next begins. The set operations work on sorted lists in linear
 * passes, and subtraction is built on the complement. Trimming combines the UTF-8 decoder with the
 * white space lookup.
 */
#include "text/unicode.h"

#include <algorithm>

#include "text/utf8.h"

namespace qv {
namespace {

using namespace unicode_tables;

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// Needs ranges sorted and disjoint, so that only one candidate has to be checked. A code point in
// a gap finds the range after the gap, whose `first` is too high, and one past the last range
// finds `end`.
bool in_ranges(const CodePointRange* ranges, size_t count, uint32_t code_point) {
  const CodePointRange* end = ranges + count;
  // The first range whose last code point is not below the code point.
  const CodePointRange* it = std::lower_bound(
      ranges, end, code_point, [](const CodePointRange& range, uint32_t cp) { return range.last < cp; });
  return it != end && it->first <= code_point;
}

}  // namespace

std::string_view unicode_version() { return kUnicodeVersion; }

GeneralCategory general_category(uint32_t code_point) {
  // The last run has no end of its own, so without this check larger values would take its
  // category.
  if (code_point > kMaxCodePoint) return GeneralCategory::Cn;
  const CategoryRun* end = kCategoryRuns + kCategoryRunCount;
  // The last run that starts at or before the code point (the first run starts at 0).
  const CategoryRun* it = std::upper_bound(kCategoryRuns, end, code_point,
                                           [](uint32_t cp, const CategoryRun& run) { return cp < run.first; });
  // The cast relies on the table numbering categories in the order of the enum.
  return static_cast<GeneralCategory>((it - 1)->category);
}

bool is_white_space(uint32_t code_point) { return in_ranges(kWhiteSpace, kWhiteSpaceCount, code_point); }
bool is_grapheme_extend(uint32_t code_point) {
  return in_ranges(kGraphemeExtend, kGraphemeExtendCount, code_point);
}
bool is_alphabetic(uint32_t code_point) { return in_ranges(kAlphabetic, kAlphabeticCount, code_point); }
bool is_join_control(uint32_t code_point) { return in_ranges(kJoinControl, kJoinControlCount, code_point); }

// Trims the front, then the back, and returns a view into the caller's bytes. The backward pass
// never goes below `begin`, so a text of nothing but white space gives an empty view.
std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[begin]);
    if (c < 0x80) {
      // ASCII white space is the space and 0x09 to 0x0D, decided here without decoding or a table
      // search.
      if (c != ' ' && (c < 0x09 || c > 0x0D)) break;
      ++begin;
      continue;
    }
    const Utf8Step step = decode_utf8(text, begin);
    if (step.length == 0 || !is_white_space(step.code_point)) break;
    begin += step.length;
  }
  size_t end = text.size();
  while (end > begin) {
    const unsigned char c = static_cast<unsigned char>(text[end - 1]);
    if (c < 0x80) {
      if (c != ' ' && (c < 0x09 || c > 0x0D)) break;
      --end;
      continue;
    }
    // Back to the lead byte of the last sequence (at most four bytes), then decode it forwards.
    size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    const Utf8Step step = decode_utf8(text, lead);
    // The decoded sequence must end exactly at `end`. With the bytes C2 A0 80 the lead is C2, but
    // the sequence is only two bytes long, so the stray 80 stops the trimming.
    if (step.length != end - lead || !is_white_space(step.code_point)) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

std::span<const CodePointRange> white_space_ranges() { return {kWhiteSpace, kWhiteSpaceCount}; }
std::span<const CodePointRange> join_control_ranges() { return {kJoinControl, kJoinControlCount}; }
std::span<const CodePointRange> alphabetic_ranges() { return {kAlphabetic, kAlphabeticCount}; }
std::span<const CodePointRange> grapheme_extend_ranges() { return {kGraphemeExtend, kGraphemeExtendCount}; }

std::vector<CodePointRange> category_ranges(std::initializer_list<GeneralCategory> categories) {
  std::vector<CodePointRange> out;
  for (size_t run = 0; run < kCategoryRunCount; ++run) {
    const auto category = static_cast<GeneralCategory>(kCategoryRuns[run].category);
    if (std::find(categories.begin(), categories.end(), category) == categories.end()) continue;
    const uint32_t first = kCategoryRuns[run].first;
    const uint32_t last = run + 1 < kCategoryRunCount ? kCategoryRuns[run + 1].first - 1 : kMaxCodePoint;
    // Neighbouring runs differ in category but may both be wanted, so they are joined to keep the
    // result merged.
    if (!out.empty() && out.back().last + 1 == first) {
      out.back().last = last;
    } else {
      out.push_back({first, last});
    }
  }
  return out;
}

std::vector<CodePointRange> union_ranges(std::initializer_list<std::span<const CodePointRange>> lists) {
  std::vector<CodePointRange> all;
  for (std::span<const CodePointRange> list : lists) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end(), [](const CodePointRange& a, const CodePointRange& b) { return a.first < b.first; });
  std::vector<CodePointRange> out;
  for (const CodePointRange& range : all) {
    // The + 1 joins ranges that merely touch as well as those that overlap: {0, 4} and {5, 9}
    // become {0, 9}.
    if (!out.empty() && range.first <= out.back().last + 1) {
      // The maximum matters when a range lies inside the previous one: {2, 3} after {0, 9} must
      // not shorten it.
      out.back().last = std::max(out.back().last, range.last);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

// `next` is the lowest code point not yet accounted for. For {5, 9} the loop emits {0, 4} and sets
// it to 10, and the tail from 10 follows. Empty input gives the full range, and a range ending at
// U+10FFFF leaves no tail.
std::vector<CodePointRange> complement_ranges(std::span<const CodePointRange> ranges) {
  std::vector<CodePointRange> out;
  uint32_t next = 0;
  for (const CodePointRange& range : ranges) {
    if (range.first > next) out.push_back({next, range.first - 1});
    next = range.last + 1;
  }
  if (next <= kMaxCodePoint) out.push_back({next, kMaxCodePoint});
  return out;
}

std::vector<CodePointRange> subtract_ranges(std::span<const CodePointRange> ranges,
                                            std::span<const CodePointRange> removed) {
  // Subtracting is intersecting with the complement: {0, 9} less {3, 4} meets {0, 2} and {5,
  // 0x10FFFF}, giving {0, 2} and {5, 9}.
  const std::vector<CodePointRange> kept = complement_ranges(removed);
  std::vector<CodePointRange> out;
  size_t k = 0;
  for (const CodePointRange& range : ranges) {
    while (k < kept.size() && kept[k].last < range.first) ++k;
    // A separate index scans ahead while `k` stays put, because one kept range can overlap several
    // input ranges and must be found again for the next one.
    for (size_t j = k; j < kept.size() && kept[j].first <= range.last; ++j) {
      out.push_back({std::max(range.first, kept[j].first), std::min(range.last, kept[j].last)});
    }
  }
  return out;
}

}  // namespace qv
