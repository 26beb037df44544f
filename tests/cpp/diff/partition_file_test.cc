#include "diff/partition_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/byte_order.h"
#include "base/temp_dir.h"
#include "diff/diff_row.h"

namespace qv {
namespace {

using Values = std::vector<std::optional<std::string>>;

std::string body_of(const std::string& key, const std::string& display, const Values& values, uint32_t count) {
  std::string body;
  append_u64(body, key.size());
  body += key;
  append_u64(body, display.size());
  body += display;
  body.append(32, '\x07');
  body.append(reinterpret_cast<const char*>(&count), 4);
  for (const auto& value : values) {
    append_u64(body, value ? value->size() : kNullValueLength);
    if (value) body += *value;
  }
  return body;
}

std::string body_of(const std::string& key, const std::string& display, const Values& values) {
  return body_of(key, display, values, static_cast<uint32_t>(values.size()));
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void spill(const std::string& path, const std::string& bytes) {
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
}

struct PartitionFileTest : ::testing::Test {
  TempDir dir = TempDir::create();
  std::string path = dir.path() + "/before-0.qvpart";
  Digest32 digest = blake3_digest("columns");

  void write(const std::vector<std::string>& bodies) {
    std::filesystem::remove(path);
    PartitionWriter writer(path, digest);
    for (const std::string& body : bodies) writer.append(body);
    writer.finish();
  }
  // Reads every record; returns the error text, or "" when the file reads to its end.
  std::string read_all(uint64_t max_record_bytes = 1 << 20, uint32_t max_columns = 8, size_t* records = nullptr,
                       const std::string& file = "") {
    size_t count = 0;
    try {
      PartitionReader reader(file.empty() ? path : file, digest, max_record_bytes, max_columns);
      PartitionRecord record;
      while (reader.next(record)) ++count;
    } catch (const EngineError& error) {
      if (records) *records = count;
      return error_message(error);
    }
    if (records) *records = count;
    return "";
  }
};

TEST_F(PartitionFileTest, AnEmptyFileIsItsHeaderWithTheChecksumOfNothing) {
  write({});
  const std::string bytes = slurp(path);
  ASSERT_EQ(bytes.size(), 92u);
  EXPECT_EQ(bytes.substr(0, 12), std::string("QVPART02\x02\x00\x5c\x00", 12));
  EXPECT_EQ(bytes.substr(12, 32), std::string(reinterpret_cast<const char*>(digest.data()), 32));
  EXPECT_EQ(bytes.substr(44, 16), std::string(16, '\0'));
  EXPECT_EQ(hex_lower(reinterpret_cast<const uint8_t*>(bytes.data()) + 60, 32),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(read_all(), "");
}

TEST_F(PartitionFileTest, RecordsReadBackWithNullAndEmptyValuesApart) {
  write({body_of("k1", "1", {std::nullopt, std::string()}), body_of("k2", "é", {std::string("ab"), std::nullopt})});
  PartitionReader reader(path, digest, 1 << 20, 2);
  PartitionRecord record;
  ASSERT_TRUE(reader.next(record));
  EXPECT_EQ(record.key, "k1");
  EXPECT_EQ(record.display, "1");
  EXPECT_EQ(record.value_count, 2u);
  PackedValueCursor values(record.values);
  EXPECT_EQ(values.next(), std::nullopt);
  EXPECT_EQ(values.next(), std::optional<std::string_view>(""));
  ASSERT_TRUE(reader.next(record));
  EXPECT_EQ(record.display, "é");
  EXPECT_FALSE(reader.next(record));
}

TEST_F(PartitionFileTest, EveryDamageIsRefusedWithItsMessage) {
  const std::string good = body_of("key", "disp", {std::string("v")});
  write({good, good});
  const std::string intact = slurp(path);
  auto patched = [&](size_t at, const std::string& bytes) {
    std::string copy = intact;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  std::string count_low = intact;
  store_u64(reinterpret_cast<uint8_t*>(count_low.data()) + 44, 1);
  std::string count_high = intact;
  store_u64(reinterpret_cast<uint8_t*>(count_high.data()) + 44, 3);
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
    size_t records;
  };
  const std::vector<Case> cases = {
      {"cut header", intact.substr(0, 50), "Diff partition is truncated", 0},
      {"flipped payload byte", patched(100, "\xff"), "Diff partition payload checksum is invalid", 0},
      {"appended byte", intact + "x", "Diff partition file length is invalid", 0},
      {"version", patched(8, std::string("\x03\x00", 2)), "Diff partition version is unsupported", 0},
      {"header length", patched(10, std::string("\x5d\x00", 2)), "Diff partition header length is invalid", 0},
      {"other schema", patched(12, "x"), "Diff partition schema digest is invalid", 0},
      {"count one low", count_low, "Diff partition record count leaves payload bytes", 1},
      {"count one high", count_high, "Diff partition is truncated", 2},
  };
  const std::string broken = dir.path() + "/broken.qvpart";
  for (const Case& c : cases) {
    spill(broken, c.bytes);
    size_t records = 99;
    EXPECT_EQ(read_all(1 << 20, 8, &records, broken), c.message) << c.name;
    EXPECT_EQ(records, c.records) << c.name;
  }
}

TEST_F(PartitionFileTest, AnUnfinishedWriterLeavesAFileNoReaderAccepts) {
  // Before its first block goes out the file is empty; after it, the zero placeholder leads it.
  for (const auto& [key_bytes, message] : {std::pair<size_t, const char*>{9000, "Diff partition is truncated"},
                                           {70000, "Diff partition magic is invalid"}}) {
    std::filesystem::remove(path);
    {
      PartitionWriter writer(path, digest);
      writer.append(body_of("k", "k", {}));
      writer.append(body_of(std::string(key_bytes, 'x'), "k", {}));
    }
    EXPECT_EQ(read_all(), message) << key_bytes;
  }
}

TEST_F(PartitionFileTest, RecordBoundsAndFields) {
  const std::string body = body_of("key", "disp", {std::string("value")});
  struct Case {
    const char* name;
    std::string body;
    uint64_t max_record_bytes;
    uint32_t max_columns;
    std::string message;
  };
  std::string cut_values = body_of("key", "disp", {std::string("v")}, 2);
  std::string claimed_key;  // a key length of 1000 with three bytes behind it
  append_u64(claimed_key, 1000);
  claimed_key += "abc";
  const std::vector<Case> cases = {
      {"body of exactly the bound", body, body.size(), 8, ""},
      {"one byte over", body, body.size() - 1, 8, "Diff partition record exceeds max_record_bytes"},
      {"field length over the bound", claimed_key, 100, 8, "Diff field length exceeds max_record_bytes"},
      {"field longer than the body", claimed_key, 1 << 20, 8, "Diff partition is truncated"},
      {"bad UTF-8 display key", body_of("key", "\xc3\x28", {}), 1 << 20, 8, "Diff display key is not valid UTF-8"},
      {"too many values", body, 1 << 20, 0, "Diff value count exceeds max_columns"},
      {"values cut short", cut_values, 1 << 20, 8, "Diff partition is truncated"},
      {"trailing body bytes", body + "z", 1 << 20, 8, "Diff record contains trailing bytes"},
  };
  for (const Case& c : cases) {
    write({c.body});
    EXPECT_EQ(read_all(c.max_record_bytes, c.max_columns), c.message) << c.name;
  }
}

TEST_F(PartitionFileTest, ARecordCrossingThePayloadIsRefused) {
  write({body_of("a", "a", {})});
  std::string bytes = slurp(path);
  // Claim a body one byte longer than the payload holds, and fix the checksum so that opening succeeds.
  store_u64(reinterpret_cast<uint8_t*>(bytes.data()) + 92, bytes.size() - 92 - 8 + 1);
  const Digest32 checksum = blake3_digest(std::string_view(bytes).substr(92));
  bytes.replace(60, 32, std::string(reinterpret_cast<const char*>(checksum.data()), 32));
  spill(path, bytes);
  EXPECT_EQ(read_all(), "Diff record crosses the partition payload boundary");
}

// A file read with its payload held in memory gives what the two-pass read gives: the same records and the same
// refusal after the same number of records. The good file has records across the 64 KiB read buffer's ends
// and beyond its size, and enough of them to fill several write stages.
TEST_F(PartitionFileTest, HeldAndStreamedReadsAgree) {
  std::vector<std::string> bodies;
  for (size_t i = 0; i < 40; ++i) {
    const size_t size = i % 7 == 0 ? 70000 + i : i % 3 == 0 ? 30000 : 10 * i;
    bodies.push_back(body_of("key" + std::to_string(i), "d" + std::to_string(i),
                             {std::string(size, static_cast<char>('a' + i % 26)), std::nullopt}));
  }
  write(bodies);
  const std::string good = slurp(path);
  std::string count_low = good;
  store_u64(reinterpret_cast<uint8_t*>(count_low.data()) + 44, 39);
  std::string count_high = good;
  store_u64(reinterpret_cast<uint8_t*>(count_high.data()) + 44, 41);
  write({body_of("k", "\xc3\x28", {}), body_of("k", "k", {})});
  const std::string bad_display = slurp(path);
  const std::vector<std::pair<std::string, std::string>> files = {
      {good, ""},
      {count_low, "Diff partition record count leaves payload bytes"},
      {count_high, "Diff partition is truncated"},
      {bad_display, "Diff display key is not valid UTF-8"},
  };
  // Streamed, held in the reader's own memory, and held in one buffer kept from file to file (too small for the
  // first, larger than the last).
  PayloadBuffer kept;
  kept.bytes.reset(new char[16]);
  kept.capacity = 16;
  for (const auto& [bytes, message] : files) {
    spill(path, bytes);
    std::vector<std::string> seen[3];
    std::string refusal[3];
    for (int held = 0; held < 3; ++held) {
      try {
        PartitionReader reader(path, digest, 1 << 20, 2, held ? UINT64_MAX : 0, held == 2 ? &kept : nullptr);
        EXPECT_EQ(reader.holds_payload(), held != 0);
        PartitionRecord record;
        while (reader.next(record)) {
          seen[held].push_back(std::string(record.key) + "|" + std::string(record.display) + "|" +
                               std::string(record.values));
        }
      } catch (const EngineError& error) {
        refusal[held] = error_message(error);
      }
    }
    EXPECT_EQ(refusal[0], message);
    EXPECT_EQ(refusal[1], message);
    EXPECT_EQ(refusal[2], message);
    EXPECT_EQ(seen[0], seen[1]) << message;
    EXPECT_EQ(seen[0], seen[2]) << message;
    if (message.empty()) {
      EXPECT_EQ(seen[0].size(), 40u);
    }
  }
}

// A streamed payload is verified whole when the reader opens, then read again record by record: a value byte
// rewritten in place between the two reads (in the first record, inside a body read past the staging buffer, in
// the last record) passes every structural check and is refused by the second read's checksum at the end.
TEST_F(PartitionFileTest, AStreamedPayloadChangedAfterItsCheckIsRefusedAtItsEnd) {
  std::vector<std::string> bodies;
  for (size_t i = 0; i < 12; ++i) {
    bodies.push_back(body_of("key" + std::to_string(i), "d", {std::string(i == 5 ? 70000 : 20000, 'a')}));
  }
  write(bodies);
  const std::string intact = slurp(path);
  const size_t first = intact.find(std::string(20000, 'a')) + 10;
  const size_t inside_long = intact.find(std::string(70000, 'a')) + 69000;
  for (const size_t value_at : {first, inside_long, intact.size() - 1}) {
    SCOPED_TRACE(value_at);
    spill(path, intact);
    PartitionReader reader(path, digest, 1 << 20, 2);
    ASSERT_FALSE(reader.holds_payload());
    {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);  // the same file, not a new one
      file.seekp(static_cast<std::streamoff>(value_at));
      file.put('b');
    }
    PartitionRecord record;
    size_t records = 0;
    try {
      while (reader.next(record)) ++records;
      ADD_FAILURE() << "read to its end";
    } catch (const EngineError& error) {
      EXPECT_EQ(error_message(error), "Diff partition payload checksum is invalid");
    }
    EXPECT_EQ(records, 12u);
  }
}

}  // namespace
}  // namespace qv
