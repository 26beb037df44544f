// Helpers shared by the fuzz targets: a reader that takes typed pieces from the fuzz input (zeros once the
// input is used up, so every input decodes to something), and a scratch directory for targets that read files.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/temp_dir.h"

namespace qv::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
  uint64_t u64() { return static_cast<uint64_t>(u32()) | (static_cast<uint64_t>(u32()) << 32); }
  //! Up to `n` bytes (fewer at the end of the input).
  std::string_view bytes(size_t n) {
    const size_t take = std::min(n, size_ - std::min(pos_, size_));
    std::string_view out(reinterpret_cast<const char*>(data_) + pos_, take);
    pos_ += take;
    return out;
  }
  //! Exactly `n` bytes: the input's, then zeros.
  void fill(void* out, size_t n) {
    const std::string_view have = bytes(n);
    std::memcpy(out, have.data(), have.size());
    std::memset(static_cast<uint8_t*>(out) + have.size(), 0, n - have.size());
  }
  std::string_view rest() { return bytes(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

//! a + b, held at the ends of the int64 range: lengths and counts the harness derives from input values (a
//! largest offset plus a little) must not overflow on their way to the size checks that refuse them.
inline int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

//! a * b, held at the ends of the int64 range like saturating_add.
inline int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t product;
  if (!__builtin_mul_overflow(a, b, &product)) return product;
  return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
}

//! Splits a text at its first NUL byte (the part before, and the part after or nothing).
inline std::string_view take_part(std::string_view& text) {
  const size_t cut = text.find('\0');
  const std::string_view part = text.substr(0, cut);
  text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  return part;
}

//! One temporary directory per fuzzing process, in memory where there is one.
inline const std::string& scratch_dir() {
  static const TempDir dir = [] {
    std::error_code ignored;
    if (std::filesystem::is_directory("/dev/shm", ignored) && ::access("/dev/shm", W_OK) == 0) {
      return TempDir::create("/dev/shm", "qv-fuzz-");
    }
    return TempDir::create(system_temp_parent(), "qv-fuzz-");
  }();
  return dir.path();
}

inline void write_whole_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

//! What `read()` returns, or nothing when it refuses with an EngineError (any other exception is a finding).
template <class Read>
auto unless_refused(Read&& read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const EngineError&) {
    return std::nullopt;
  }
}

//! A fault the target's own checks found: abort so that libFuzzer keeps the input.
[[noreturn]] inline void property_failed(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

}  // namespace qv::fuzz
