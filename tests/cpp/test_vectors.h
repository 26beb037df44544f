// Locating the shared test vectors from C++ tests.
//
// The vectors are read in place: from $QV_VECTORS, else from <checkout>/../shared/vectors. A test that needs
// them skips when they are absent, unless QV_REQUIRE_VECTORS=1 turns their absence into a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qv::test {

inline std::filesystem::path vectors_path() {
  if (const char* named = std::getenv("QV_VECTORS"); named != nullptr && *named != '\0') return named;
  return std::filesystem::path(QV_SOURCE_DIR) / ".." / "shared" / "vectors";
}

inline bool vectors_required() {
  const char* required = std::getenv("QV_REQUIRE_VECTORS");
  return required != nullptr && std::string(required) == "1";
}

inline std::string read_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace qv::test

//! Declares `dir` as the vectors subfolder `sub`, or skips (fails under QV_REQUIRE_VECTORS=1) when it is absent.
#define QV_VECTORS_OR_SKIP(dir, sub)                                                    \
  const std::filesystem::path dir = ::qv::test::vectors_path() / (sub);                 \
  if (!std::filesystem::is_directory(dir)) {                                            \
    if (::qv::test::vectors_required()) FAIL() << "test vectors required at " << dir;   \
    GTEST_SKIP() << "test vectors not found at " << dir;                                \
  }
