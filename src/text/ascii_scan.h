// The ASCII scan behind import validation of text: the length of the leading run of bytes below 0x80.
//
// Internal to src/text/. The AVX2 form lives in its own file, the only one built with AVX2 flags; it must use no
// inline code shared with other files (the linker may keep its AVX2 copy for every caller). Both forms give the
// same answer for every input; the tests run each one this CPU supports against a plain byte loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::text_detail {

using AsciiPrefixFn = size_t (*)(const uint8_t* bytes, size_t size);

//! Eight bytes at a time; for any x86-64 CPU and other targets.
size_t ascii_prefix_portable(const uint8_t* bytes, size_t size);
#if defined(__x86_64__)
//! 128 bytes at a time; only where the CPU has AVX2.
size_t ascii_prefix_avx2(const uint8_t* bytes, size_t size);
#endif
//! The form this CPU runs (AVX2 when it has it), chosen once.
AsciiPrefixFn ascii_prefix_backend();
//! The form in force, or the portable one when `portable` (for tests).
AsciiPrefixFn ascii_prefix_form(bool portable);

}  // namespace qv::text_detail
