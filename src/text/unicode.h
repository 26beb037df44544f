// Unicode character properties, all from one pinned version of the Unicode Character Database (the generated
// tables in unicode_tables.cc), so that every machine gives the same answers whatever its system libraries.
//
// The properties are those the engine relies on: the general category, White_Space (the one predicate for
// trimming and for \s in patterns), Grapheme_Extend, Alphabetic and Join_Control. Lookups are binary searches
// over sorted ranges. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "text/unicode_tables.h"

namespace qv {

//! The general categories, in the order of the Unicode Standard's table of them. Cn is every unassigned
//! code point (and every value above U+10FFFF).
enum class GeneralCategory : uint8_t {
  Lu, Ll, Lt, Lm, Lo, Mn, Mc, Me, Nd, Nl, No, Pc, Pd, Ps, Pe, Pi, Pf, Po, Sm, Sc, Sk, So, Zs, Zl, Zp, Cc, Cf, Cs, Co, Cn,
};

//! The version of the Unicode Character Database the tables were generated from, e.g. "15.0.0".
std::string_view unicode_version();

GeneralCategory general_category(uint32_t code_point);
bool is_white_space(uint32_t code_point);
bool is_grapheme_extend(uint32_t code_point);
bool is_alphabetic(uint32_t code_point);
bool is_join_control(uint32_t code_point);

//! `text` (UTF-8) without its leading and trailing White_Space characters. Bytes that do not form a
//! well-formed sequence are not white space and end the trimming on their side.
std::string_view trim_white_space(std::string_view text);

//! The ranges of each binary property, sorted and merged.
std::span<const CodePointRange> white_space_ranges();
std::span<const CodePointRange> join_control_ranges();
std::span<const CodePointRange> alphabetic_ranges();
std::span<const CodePointRange> grapheme_extend_ranges();

//! The code points whose general category is one of `categories`, as sorted merged ranges.
std::vector<CodePointRange> category_ranges(std::initializer_list<GeneralCategory> categories);

//! Sorted merged ranges of the union of sorted merged range lists.
std::vector<CodePointRange> union_ranges(std::initializer_list<std::span<const CodePointRange>> lists);

//! The code points 0..U+10FFFF not in sorted merged `ranges`.
std::vector<CodePointRange> complement_ranges(std::span<const CodePointRange> ranges);

//! `ranges` less the code points in `removed` (both sorted and merged).
std::vector<CodePointRange> subtract_ranges(std::span<const CodePointRange> ranges,
                                            std::span<const CodePointRange> removed);

}  // namespace qv
