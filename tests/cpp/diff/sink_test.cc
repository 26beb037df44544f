/*
 * Drives the diff sink through its events and checks the JSON Lines file, the sampled keys in the
 * result and what is charged to the account. A test opens a sink, emits added, removed or changed
 * keys, and then either calls finish, which puts the output in place of the target, or drops the
 * sink, which leaves the target as it was. Until then the lines go to a temporary file in the same
 * directory, so the tests also list the directory to see what is left. Memory is read from the
 * root account, and written bytes from the reservation passed to each emit.
 */
#include "diff/sink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/temp_dir.h"

namespace qv {
namespace {

// Limits that are not set here keep the defaults of ResourceLimits.
ResourceLimits limits_with(uint64_t max_output_records, uint64_t max_samples) {
  ResourceLimits limits;
  limits.max_output_records = max_output_records;
  limits.max_samples = max_samples;
  return limits;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> texts(const JsonValue& array) {
  std::vector<std::string> out;
  for (const JsonValue& item : array.as_array()) out.emplace_back(item.as_string());
  return out;
}

// The order of a directory listing is unspecified, so the tests compare names only where one entry
// is expected, and otherwise the count.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

struct SinkFixture : ::testing::Test {
  TempDir dir = TempDir::create();
  std::string target = dir.path() + "/out.jsonl";
};

TEST_F(SinkFixture, JsonLinesEscapeLikeCanonicalJsonAndKeepUtf8Raw) {
  const ResourceAccount root = root_account(limits_with(100, 10));
  ChunkedReservation temp(root, ResourceKind::TempStorage);
  DiffSink sink({"id"}, 3, 3, 10, DiffOutputTarget{DiffOutputFormat::Jsonl, target}, root);
  sink.emit_added("42", temp);
  sink.emit_removed("q\"b\\t\tu\x1f", temp);
  sink.emit_changed("é€", {"price", "qty"}, temp);
  const JsonValue result = sink.finish(DiffMetrics{});
  const std::string added = "{\"kind\":\"added\",\"key\":\"42\"}\n";
  // The 28 bytes include the newline and the two of the key; the test of long lines below computes
  // its length from this number.
  EXPECT_EQ(added.size(), 28u);
  const std::string expected = added + "{\"kind\":\"removed\",\"key\":\"q\\\"b\\\\t\\tu\\u001f\"}\n" +
                               "{\"kind\":\"changed\",\"key\":\"é€\",\"columns\":[\"price\",\"qty\"]}\n";
  EXPECT_EQ(read_file(target), expected);
  // Every written byte was charged to the temporary-storage budget, and only the target is left.
  EXPECT_EQ(temp.used(), expected.size());
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"out.jsonl"});
  EXPECT_FALSE(result.find("truncated")->as_bool());
}

TEST(DiffSink, SamplesKeepTheSmallestKeysInByteOrder) {
  struct Case {
    uint64_t cap;
    std::vector<std::string> emitted;
    std::vector<std::string> kept;
    bool truncated;
  };
  // Keys compare as bytes, not as numbers or without case: "10" comes before "9", and "B" before
  // "a". With a cap of 2, "c" is left out and the result is marked truncated. A cap of 0 truncates
  // as soon as there is one key, but not when there is none.
  const Case cases[] = {
      {10, {"9", "10", "a", "B"}, {"10", "9", "B", "a"}, false},
      {2, {"b", "a", "c"}, {"a", "b"}, true},
      {0, {"x"}, {}, true},
      {0, {}, {}, false},
  };
  for (const Case& c : cases) {
    const ResourceAccount root = root_account(limits_with(100, c.cap));
    ChunkedReservation temp(root, ResourceKind::TempStorage);
    // Without an output target the sink holds no fixed reservation, so the account shows the
    // samples alone.
    DiffSink sink({"id"}, 0, 0, c.cap, std::nullopt, root);
    for (const std::string& key : c.emitted) sink.emit_added(key, temp);
    // Samples hold memory on the account: 56 bytes plus the key.
    uint64_t held = 0;
    // Only kept keys count, so "a" and "b" under the cap of 2 hold 2 x 56 + 2 = 114 bytes, and a
    // key that was left out holds nothing.
    for (const std::string& key : c.kept) held += 56 + key.size();
    EXPECT_EQ(root.memory_used(), held);
    const JsonValue result = sink.finish(DiffMetrics{});
    EXPECT_EQ(texts(*result.find("added_keys")), c.kept);
    EXPECT_EQ(result.find("truncated")->as_bool(), c.truncated);
    // The count covers every emitted key, including those that the cap kept out of the samples.
    EXPECT_EQ(result.find("added_count")->number_text(), std::to_string(c.emitted.size()));
    EXPECT_EQ(temp.used(), 0u);  // no file, nothing written
  }
}

TEST_F(SinkFixture, OutputRecordLimitAllowsExactlyNEvents) {
  // With a limit of 0 the very first event is refused; with 2 the third one is.
  for (uint64_t limit : {0u, 2u}) {
    const ResourceAccount root = root_account(limits_with(limit, 5));
    ChunkedReservation temp(root, ResourceKind::TempStorage);
    DiffSink sink({"id"}, 0, 0, 5, DiffOutputTarget{DiffOutputFormat::Jsonl, target}, root);
    for (uint64_t i = 0; i < limit; ++i) sink.emit_added(std::to_string(i), temp);
    try {
      sink.emit_removed("x", temp);
      FAIL() << "the event past the limit was accepted";
    } catch (const EngineError& error) {
      EXPECT_EQ(error_message(error), "Resource limit exceeded for diff output records: requested 1 with " +
                                          std::to_string(limit) + " used and " + std::to_string(limit) +
                                          " allowed");
    }
  }
  // The failed sinks were dropped: neither a target nor a temporary file remains.
  EXPECT_TRUE(entries_of(dir.path()).empty());
}

TEST_F(SinkFixture, FinishReplacesTheTargetAndAFailedSinkLeavesItAlone) {
  std::ofstream(target) << "old";
  {
    // The sink lives in this inner block and is destroyed at its end without a finish.
    const ResourceAccount root = root_account(limits_with(100, 5));
    ChunkedReservation temp(root, ResourceKind::TempStorage);
    DiffSink sink({"id"}, 0, 0, 5, DiffOutputTarget{DiffOutputFormat::Jsonl, target}, root);
    sink.emit_added("1", temp);
    EXPECT_EQ(entries_of(dir.path()).size(), 2u);  // the target and the temporary file beside it
  }
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{"out.jsonl"});

  const ResourceAccount root = root_account(limits_with(100, 5));
  ChunkedReservation temp(root, ResourceKind::TempStorage);
  DiffSink sink({"id"}, 0, 0, 5, DiffOutputTarget{DiffOutputFormat::Jsonl, target}, root);
  EXPECT_EQ(root.memory_used(), DiffSink::kSinkReservationBytes);
  // No event was emitted, yet finish still replaces the old content, here with an empty file.
  sink.finish(DiffMetrics{});
  EXPECT_EQ(read_file(target), "");
}

TEST_F(SinkFixture, OpeningChecksTheParentAndRefusesATargetThatIsNoFile) {
  const ResourceAccount root = root_account(limits_with(100, 5));
  // The first path has a parent that is absent, the second a parent that is a regular file; both
  // get the same message.
  for (const std::string& path : {dir.path() + "/missing/out.jsonl", target + "/below"}) {
    // Written before each attempt, so that the parent of the second path exists as a file.
    std::ofstream(target) << "file";
    try {
      DiffSink sink({"id"}, 0, 0, 5, DiffOutputTarget{DiffOutputFormat::Jsonl, path}, root);
      FAIL() << path;
    } catch (const EngineError& error) {
      EXPECT_EQ(error_message(error), "Diff output parent directory does not exist");
    }
  }
  const std::string sub = dir.path() + "/sub";
  std::filesystem::create_directory(sub);
  try {
    DiffSink sink({"id"}, 0, 0, 5, DiffOutputTarget{DiffOutputFormat::Jsonl, sub}, root);
    FAIL() << sub;
  } catch (const EngineError& error) {
    EXPECT_EQ(error.code(), ErrorCode::Io);
    EXPECT_EQ(error_message(error), "Diff output path `" + sub + "` is neither a regular file nor a link to one");
  }
  EXPECT_TRUE(std::filesystem::is_directory(sub));
  EXPECT_EQ(entries_of(dir.path()).size(), 2u);  // out.jsonl and sub: no temporary file was made
}

TEST_F(SinkFixture, ATargetReplacedByANonFileBeforeTheFinishIsRefused) {
  const ResourceAccount root = root_account(limits_with(100, 5));
  ChunkedReservation temp(root, ResourceKind::TempStorage);
  std::ofstream(target) << "before";
  DiffSink sink({"id"}, 0, 0, 5, DiffOutputTarget{DiffOutputFormat::Jsonl, target}, root);
  sink.emit_added("1", temp);
  // The target was a regular file when the sink was opened, so the check made then cannot catch
  // this. The finish has to fail and leave the directory in place.
  std::filesystem::remove(target);
  std::filesystem::create_directory(target);
  EXPECT_THROW(sink.finish(DiffMetrics{}), EngineError);
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST(DiffSink, ALongLineReservesItsExcessUntilTheEnd) {
  TempDir dir = TempDir::create();
  // No samples are allowed, so long keys add nothing to the account besides the line buffer.
  const ResourceAccount root = root_account(limits_with(100, 0));
  ChunkedReservation temp(root, ResourceKind::TempStorage);
  DiffSink sink({"id"}, 0, 0, 0, DiffOutputTarget{DiffOutputFormat::Jsonl, dir.path() + "/o"}, root);
  const std::string key(2000, 'k');
  sink.emit_added(key, temp);
  // The line for "42" has 28 bytes; replacing its 2-byte key with 2000 bytes gives 2026, which is
  // 1002 above the 1024 already covered by the fixed reservation.
  const uint64_t line = 28 - 2 + key.size();
  EXPECT_EQ(root.memory_used(), DiffSink::kSinkReservationBytes + line - 1024);
  sink.emit_added("short", temp);
  // A short line afterwards neither adds to the excess nor gives it back.
  EXPECT_EQ(root.memory_used(), DiffSink::kSinkReservationBytes + line - 1024);
}

}  // namespace
}  // namespace qv
