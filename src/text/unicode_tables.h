// The generated Unicode tables (unicode_tables.cc, written by scripts/gen_unicode_tables.py). Read them through
// text/unicode.h; only that file and its tests look here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv {

//! Code points first..last, both included.
struct CodePointRange {
  uint32_t first;
  uint32_t last;
};

namespace unicode_tables {

//! A run of code points of one general category, from `first` to the next run's first (exclusive).
struct CategoryRun {
  uint32_t first;
  uint8_t category;  //!< a GeneralCategory value
};

extern const char kUnicodeVersion[];
extern const CategoryRun kCategoryRuns[];
extern const size_t kCategoryRunCount;
extern const CodePointRange kWhiteSpace[];
extern const size_t kWhiteSpaceCount;
extern const CodePointRange kJoinControl[];
extern const size_t kJoinControlCount;
extern const CodePointRange kAlphabetic[];
extern const size_t kAlphabeticCount;
extern const CodePointRange kGraphemeExtend[];
extern const size_t kGraphemeExtendCount;

}  // namespace unicode_tables
}  // namespace qv
