#include "regex/perl_classes.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>

#include "text/utf8.h"

namespace qv {
namespace {

using GC = GeneralCategory;

//! Every scalar value in order, as UTF-8 (the surrogates have none): about 4 MiB, built for each measurement
//! and dropped after it.
std::string all_scalar_values() {
  std::string out;
  out.reserve(4400000);
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) append_utf8(out, cp);
  }
  return out;
}

std::string hex_escape(uint32_t cp) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(cp));
  return buffer;
}

//! Ranges as the inside of an RE2 class: "\x{9}-\x{D}\x{20}...".
std::string class_items(std::span<const CodePointRange> ranges) {
  std::string items;
  for (const CodePointRange& range : ranges) {
    items += hex_escape(range.first);
    if (range.last != range.first) items += "-" + hex_escape(range.last);
  }
  return items;
}

//! `ranges` without the surrogates, merged across them, as re2_class_ranges reports sets.
std::vector<CodePointRange> without_surrogates(std::span<const CodePointRange> ranges) {
  static const CodePointRange kSurrogates[] = {{0xD800, 0xDFFF}};
  std::vector<CodePointRange> out;
  for (const CodePointRange& range : subtract_ranges(ranges, kSurrogates)) {
    if (!out.empty() && out.back().last == 0xD7FF && range.first == 0xE000) {
      out.back().last = range.last;
    } else {
      out.push_back(range);
    }
  }
  return out;
}

bool same_ranges(std::span<const CodePointRange> a, std::span<const CodePointRange> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const CodePointRange& x, const CodePointRange& y) {
    return x.first == y.first && x.last == y.last;
  });
}

bool uses(const std::vector<std::string_view>& categories, std::string_view name) {
  return std::find(categories.begin(), categories.end(), name) != categories.end();
}

}  // namespace

std::vector<CodePointRange> pinned_category(std::string_view name) {
  if (name == "Nd") return category_ranges({GC::Nd});
  if (name == "L") return category_ranges({GC::Lu, GC::Ll, GC::Lt, GC::Lm, GC::Lo});
  if (name == "M") return category_ranges({GC::Mn, GC::Mc, GC::Me});
  if (name == "Nl") return category_ranges({GC::Nl});
  if (name == "Pc") return category_ranges({GC::Pc});
  return {};
}

namespace {

//! re2_class_ranges over `text`, the text of all scalar values.
std::vector<CodePointRange> class_ranges_in(const std::string& re2_class, const std::string& text) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  // Consecutive code points that the class holds are one run in the text of all of them, so each match is one
  // range.
  const RE2 runs("(?:" + re2_class + ")+", options);
  std::vector<CodePointRange> out;
  if (!runs.ok()) return out;
  const re2::StringPiece whole(text);
  size_t at = 0;
  re2::StringPiece match;
  while (at < text.size() && runs.Match(whole, at, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t begin = static_cast<size_t>(match.data() - text.data());
    const size_t end = begin + match.size();
    size_t last = end - 1;
    while (last > begin && (static_cast<unsigned char>(text[last]) & 0xC0) == 0x80) --last;
    out.push_back({decode_utf8(text, begin).code_point, decode_utf8(text, last).code_point});
    at = end;
  }
  return out;
}

}  // namespace

std::vector<CodePointRange> re2_class_ranges(const std::string& re2_class) {
  return class_ranges_in(re2_class, all_scalar_values());
}

const std::vector<std::string_view>& re2_categories_in_use() {
  static const std::vector<std::string_view> agreed = [] {
    const std::string text = all_scalar_values();
    std::vector<std::string_view> out;
    for (std::string_view name : kRe2Categories) {
      const std::vector<CodePointRange> pinned = without_surrogates(pinned_category(name));
      if (same_ranges(class_ranges_in("\\p{" + std::string(name) + "}", text), pinned)) out.push_back(name);
    }
    return out;
  }();
  return agreed;
}
PerlClassSpelling spell_perl_classes(const std::vector<std::string_view>& categories) {
  PerlClassSpelling spelling;
  // \d and \D
  if (uses(categories, "Nd")) {
    spelling.outside[0] = spelling.in_class[0] = "\\p{Nd}";
    spelling.outside[1] = spelling.in_class[1] = "\\P{Nd}";
  } else {
    const std::vector<CodePointRange> digits = pinned_category("Nd");
    spelling.in_class[0] = class_items(digits);
    spelling.in_class[1] = class_items(complement_ranges(digits));
    spelling.outside[0] = "[" + spelling.in_class[0] + "]";
    spelling.outside[1] = "[^" + spelling.in_class[0] + "]";
  }
  // \s and \S: White_Space is no category, so it is always written out (ten ranges).
  spelling.in_class[2] = class_items(white_space_ranges());
  spelling.in_class[3] = class_items(complement_ranges(white_space_ranges()));
  spelling.outside[2] = "[" + spelling.in_class[2] + "]";
  spelling.outside[3] = "[^" + spelling.in_class[2] + "]";
  // \w and \W: the categories RE2 agrees on, and the pinned ranges of what they leave out.
  const std::vector<CodePointRange> marks = pinned_category("M"), digits = pinned_category("Nd"),
                                     connectors = pinned_category("Pc");
  const std::vector<CodePointRange> word =
      union_ranges({alphabetic_ranges(), marks, digits, connectors, join_control_ranges()});
  std::string named;
  std::vector<CodePointRange> covered;
  for (std::string_view name : kRe2Categories) {
    if (!uses(categories, name)) continue;
    named += "\\p{" + std::string(name) + "}";
    covered = union_ranges({covered, pinned_category(name)});
  }
  spelling.in_class[4] = named + class_items(subtract_ranges(word, covered));
  spelling.in_class[5] = class_items(complement_ranges(word));
  spelling.outside[4] = "[" + spelling.in_class[4] + "]";
  spelling.outside[5] = "[^" + spelling.in_class[4] + "]";
  return spelling;
}

const PerlClassSpelling& unicode_perl_classes() {
  static const PerlClassSpelling spelling = spell_perl_classes(re2_categories_in_use());
  return spelling;
}

}  // namespace qv
