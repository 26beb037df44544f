// Shared helpers of the exact-store tests: accounts, a temporary directory, raw run files and file surgery.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/resource.h"
#include "base/temp_dir.h"
#include "distinct/run.h"
#include "distinct/store.h"

namespace qv {

namespace test {

inline ResourceLimits limits_with(uint64_t memory, uint64_t temp = 1ull << 40, uint64_t samples = 100) {
  ResourceLimits limits;
  limits.max_memory_bytes = memory;
  limits.max_temp_bytes = temp;
  limits.max_samples = samples;
  return limits;
}

inline ResourceAccount big_account(uint64_t samples = 100) { return root_account(limits_with(1ull << 40, 1ull << 40, samples)); }

//! A temporary directory in memory where there is one: tests write many small run files.
inline TempDir scratch_dir() {
  std::error_code ignored;
  if (std::filesystem::is_directory("/dev/shm", ignored) && ::access("/dev/shm", W_OK) == 0) {
    return TempDir::create("/dev/shm");
  }
  return TempDir::create();
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

//! Flips the low bit of payload byte `at` of a run file in place, as a fault would: the records keep their shape.
inline void flip_payload_bit(const std::string& path, uint64_t at) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(60 + at)), 1);
  byte ^= 1;
  ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(60 + at)), 1);
  ::close(fd);
}

inline size_t files_in(const std::string& dir) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

inline void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

inline std::string header_bytes(ExactValueKind kind, uint64_t count, uint64_t payload_len, const Digest32& digest) {
  std::string out = "QVRUN001";
  out += std::string("\x01\x00", 2);
  out.push_back(static_cast<char>(static_cast<int>(kind) + 1));
  out.push_back('\0');
  put_u64(out, count);
  put_u64(out, payload_len);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

//! A run file written by hand: header fields consistent with `payload` unless the test breaks them later.
inline ExactRun raw_run(const std::string& dir, ExactValueKind kind, uint64_t count, const std::string& payload,
                        uint64_t longest) {
  ExactRun run;
  run.digest = blake3_digest(payload);
  run.record_count = count;
  run.payload_len = payload.size();
  run.longest_value_len = longest;
  run.kind = kind;
  run.file = TempFile::create(dir, kRunFilePrefix);
  run.file.close_handle();
  write_file(run.path(), header_bytes(kind, count, payload.size(), run.digest) + payload);
  return run;
}

//! Reads every record of a run through a verified reader.
inline std::vector<ExactRecord> read_all(const ExactRun& run) {
  verify_exact_run(run, CancelFlag());
  ExactRunReader reader = open_exact_run(run);
  std::vector<ExactRecord> records;
  ExactRecord record;
  while (read_exact_record(reader, record)) records.push_back(record);
  return records;
}

inline ExactRecord num(ExactValueKind kind, uint64_t bits, uint64_t row) { return {kind, bits, {}, row}; }

//! Inserts the entries in order and spills after every `every` of them, so that the runs hold `every` records
//! each whatever memory the account grants (a store spills on its own only when a growth is refused).
inline void insert_in_runs(ExactStore& store, const std::vector<std::pair<ExactValue, uint64_t>>& entries,
                           uint64_t every) {
  uint64_t buffered = 0;
  for (const auto& [value, row] : entries) {
    insert_exact_value(store, value, row);
    if (++buffered == every) {
      spill_exact_buffer(store);
      buffered = 0;
    }
  }
}
inline ExactRecord bytes_record(std::string bytes, uint64_t row) {
  return {ExactValueKind::Bytes, 0, std::move(bytes), row};
}

// The naive reference: (value, row) pairs sorted by std::pair order, grouped by value.
template <class V>
inline ExactSummary reference_summary(std::vector<std::pair<V, uint64_t>> entries, uint64_t max_samples) {
  std::sort(entries.begin(), entries.end());
  ExactSummary summary;
  size_t first = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i == 0 || entries[i - 1].first != entries[i].first) first = i;
    if (first == i) {
      ++summary.distinct_count;
    } else {
      ++summary.duplicate_count;
      if (summary.duplicate_samples.size() < max_samples) {
        summary.duplicate_samples.push_back({entries[first].second, entries[i].second});
      }
    }
  }
  return summary;
}

inline void expect_same_result(const ExactSummary& got, const ExactSummary& want) {
  EXPECT_EQ(got.distinct_count, want.distinct_count);
  EXPECT_EQ(got.duplicate_count, want.duplicate_count);
  EXPECT_EQ(got.duplicate_samples, want.duplicate_samples);
}

//! Expects `body` to throw an EngineError and returns it.
template <class Body>
EngineError error_of(Body&& body) {
  try {
    body();
  } catch (const EngineError& error) {
    return error;
  }
  ADD_FAILURE() << "expected an EngineError";
  return EngineError::cancelled();
}

inline void expect_corrupt(const EngineError& error, const std::string& text) {
  EXPECT_EQ(error.variant(), ErrorVariant::CorruptData);
  EXPECT_EQ(error.code(), ErrorCode::CorruptPartition);
  EXPECT_EQ(error.text(), text);
}

inline void expect_limit(const EngineError& error, const std::string& resource, uint64_t requested, uint64_t used,
                         uint64_t limit) {
  EXPECT_EQ(error.variant(), ErrorVariant::ResourceLimit);
  EXPECT_EQ(error.resource(), resource);
  EXPECT_EQ(error.requested(), requested);
  EXPECT_EQ(error.used(), used);
  EXPECT_EQ(error.limit(), limit);
}

}  // namespace test
}  // namespace qv
