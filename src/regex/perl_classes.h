// How the Perl classes \d \s \w \D \S \W of a pattern are spelled for RE2, from the pinned Unicode tables
// (text/unicode.h): \d is the decimal digits (Nd), \s White_Space, \w Alphabetic, marks, decimal digits,
// connector punctuation and Join_Control.
//
// Where RE2's own property class for a general category (\p{Nd}, \p{L}, \p{M}, \p{Nl}, \p{Pc}) holds exactly
// the pinned set, the spelling names it; otherwise, and for what no category covers, the pinned code-point
// ranges are written out. Which classes RE2 agrees on is measured once per process, for the first pattern that
// holds a Perl class, by running each class over every code point (a few tenths of a second).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "regex/regex_syntax.h"
#include "text/unicode.h"

namespace qv {

//! The categories RE2 may be asked for, by RE2's name: "Nd", "L", "M", "Nl", "Pc".
inline constexpr std::string_view kRe2Categories[] = {"Nd", "L", "M", "Nl", "Pc"};

//! The spelling used by compile_regex (built once per process).
const PerlClassSpelling& unicode_perl_classes();

//! Those of kRe2Categories whose RE2 class equals the pinned set, in that order (measured once per process).
const std::vector<std::string_view>& re2_categories_in_use();

//! The spelling when RE2's classes are used for exactly `categories` (a subset of kRe2Categories).
PerlClassSpelling spell_perl_classes(const std::vector<std::string_view>& categories);

//! The code points that the RE2 class `re2_class` (such as "\\p{Nd}" or "[\\x{30}-\\x{39}]") matches, as sorted
//! merged ranges with the surrogates left out.
std::vector<CodePointRange> re2_class_ranges(const std::string& re2_class);

//! The pinned set of one of kRe2Categories, as sorted merged ranges.
std::vector<CodePointRange> pinned_category(std::string_view name);

}  // namespace qv
