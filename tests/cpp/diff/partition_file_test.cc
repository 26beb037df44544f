// Diff partition files: blocks read back as they were written, and every kind of damage refused with its own
// text, whether in a header, a payload, the framing of the records or the records themselves.
#include "diff/partition_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "base/temp_dir.h"
#include "diff/diff_row.h"
#include "diff/varint.h"
#include "error_text.h"
#include "execution/bound_streams.h"

namespace qv {
namespace {

// Opened in binary mode so that sizes and offsets match the bytes on disk. A file that cannot be
// opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void replace_file(const std::string& path, const std::string& bytes) {
  std::filesystem::remove(path);
  // The stream is a temporary that closes at the end of this statement, so the bytes are on file
  // before a reader opens it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A payload of records, each its varint length and bytes.
std::string payload_of(const std::vector<std::string>& records) {
  std::string out;
  char length[kMaxVarintBytes];
  for (const std::string& record : records) {
    // put_varint returns the position after the last byte it wrote, so the difference is the
    // length of the varint. The record "one" becomes the byte 3 and its letters, and an empty
    // record is a single zero byte.
    out.append(length, static_cast<size_t>(put_varint(length, record.size()) - length));
    out += record;
  }
  return out;
}

// Writes blocks to one file and reads them back under the same identity and sizes. A test that
// starts the file anew must also clear sizes, since append derives the place of each block from
// it.
struct PartitionFileTest : ::testing::Test {
  TempDir dir = TempDir::create();
  // Initialized from dir, which therefore has to be declared first.
  std::string path = dir.path() + "/before-0.qvpart";
  BlockIdentity identity{blake3_digest("columns"), 7};
  // The size on disk of each block written so far, in file order. The reader is given this list,
  // and its length is the index of the next block.
  std::vector<uint64_t> sizes;

  // Appends one block per payload (its record count given, or counted from its framing).
  void append(const std::vector<std::string>& payloads, const std::vector<uint64_t>& counts = {}) {
    // The blocks point into the strings of payloads, which must stay alive and unchanged until
    // append_blocks has returned.
    std::vector<BlockWrite> blocks(payloads.size());
    for (size_t i = 0; i < payloads.size(); ++i) {
      blocks[i].payload = payloads[i].data();
      blocks[i].size = payloads[i].size();
      uint64_t records = 0;
      // A count passed in is sealed as it is, even when it is wrong, which lets a test reach the
      // checks behind the checksum.
      if (i < counts.size()) {
        records = counts[i];
      } else {
        // Each turn steps over one length and its record, so an empty record still counts. The
        // walk checks no bounds within a record, so a payload with broken framing has to come with
        // its count.
        for (const char* p = payloads[i].data(); p < payloads[i].data() + payloads[i].size(); ++records) {
          p += take_varint(p);
        }
      }
      // The last argument is the block's index in the whole file, not in this call, so it must be
      // taken before the size is pushed.
      seal_block(blocks[i], records, identity, sizes.size());
      sizes.push_back(block_disk_bytes(payloads[i].size()));
    }
    // The flag is true for the first write to the file: after append({a, b}) sizes has 2 entries
    // for 2 payloads, while after a following append({c}) it has 3 for 1.
    append_blocks(path, sizes.size() == payloads.size(), blocks.data(), blocks.size());
  }

  // The payloads read back, or the error text.
  std::string read_all(uint64_t max_record_bytes = 1 << 20, RecordCheck check = [](std::string_view) {}) {
    std::string out;
    try {
      // Constructed inside the try, so that a refusal on opening is returned as text like one from
      // a later block.
      PartitionFileReader reader(path, identity, sizes, max_record_bytes, std::move(check));
      while (reader.blocks_left() > 0) {
        std::string block(reader.next_block_bytes(), '\0');
        uint64_t records = 0;
        out += reader.read_block(block.data(), records);
        out += '|';
        out += std::to_string(records);
        out += '|';
      }
    } catch (const EngineError& error) {
      EXPECT_EQ(error.code(), ErrorCode::CorruptPartition) << error_message(error);
      // What was read from earlier blocks is dropped, so damage in the second block gives the
      // message alone.
      return error_message(error);
    }
    return out;
  }
};

TEST_F(PartitionFileTest, BlocksReadBackAsWrittenOverSeveralWrites) {
  const std::string a = payload_of({"one", "", "three"});
  const std::string b = payload_of({std::string(300, 'x')});
  const std::string c = payload_of({"c"});
  append({a, b});
  append({c});
  // The blocks lie one after another, each a header and its payload, with no padding between them.
  EXPECT_EQ(slurp(path).size(), 3 * kBlockHeaderBytes + a.size() + b.size() + c.size());
  EXPECT_EQ(read_all(), a + "|3|" + b + "|1|" + c + "|1|");
  const std::string bytes = slurp(path);
  EXPECT_EQ(bytes.substr(0, 8), "QVPART03");
  // The payload size is at byte 48 of the header and the record count at byte 56; the damage cases
  // below overwrite the same places.
  EXPECT_EQ(load_u64(bytes.data() + 48), a.size());
  EXPECT_EQ(load_u64(bytes.data() + 56), 3u);
}

TEST_F(PartitionFileTest, EachDamageIsRefusedWithItsText) {
  const std::string a = payload_of({"alpha", "beta"});
  const std::string b = payload_of({"gamma", "iota"});  // the same size as a
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* text;
  };
  const auto set_u64 = [](std::string& bytes, size_t at, uint64_t value) {
    store_u64(reinterpret_cast<uint8_t*>(bytes.data() + at), value);
  };
  const size_t second = kBlockHeaderBytes + a.size();
  // Faults in the header fields are named before the checksum is judged, so each gets its own
  // text. A changed record count shows up as a checksum error, because the count is covered by it.
  // Swapping the blocks leaves every size correct, since both payloads have 11 bytes, and only the
  // checksum can tell that they moved.
  const std::vector<Case> cases = {
      {"magic", [](std::string& f) { f[3] ^= 1; }, "Diff partition magic is invalid"},
      {"version", [](std::string& f) { f[8] = 2; }, "Diff partition version is unsupported"},
      {"header length", [](std::string& f) { f[10] = 92; }, "Diff partition header length is invalid"},
      {"schema digest", [](std::string& f) { f[20] ^= 1; }, "Diff partition schema digest is invalid"},
      {"payload longer", [&](std::string& f) { set_u64(f, 48, a.size() + 1); }, "Diff partition is truncated"},
      {"payload shorter", [&](std::string& f) { set_u64(f, 48, a.size() - 1); }, "Diff partition has trailing payload"},
      {"more records", [&](std::string& f) { set_u64(f, 56, 3); }, "Diff partition payload checksum is invalid"},
      {"checksum", [](std::string& f) { f[64] ^= 1; }, "Diff partition payload checksum is invalid"},
      {"payload byte", [](std::string& f) { f[kBlockHeaderBytes + 2] ^= 1; },
       "Diff partition payload checksum is invalid"},
      {"second block", [&](std::string& f) { f[second + kBlockHeaderBytes] ^= 1; },
       "Diff partition payload checksum is invalid"},
      {"blocks swapped",
       [&](std::string& f) { f = f.substr(second) + f.substr(0, second); },
       "Diff partition payload checksum is invalid"},
      {"a byte more", [](std::string& f) { f.push_back('\0'); }, "Diff partition file length is invalid"},
      {"a byte less", [](std::string& f) { f.pop_back(); }, "Diff partition file length is invalid"},
  };
  append({a, b});
  const std::string good = slurp(path);
  // Shows that the undamaged file is accepted, without which the refusals below would prove
  // nothing. Each case then damages a fresh copy of it.
  ASSERT_EQ(read_all(), a + "|2|" + b + "|2|");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    replace_file(path, bytes);
    EXPECT_EQ(read_all(), c.text);
  }
  // A block of another file, at the same place, is refused too: the file's identity is in the checksum.
  replace_file(path, good);
  // The file was sealed with id 7. This changes the fixture for the rest of the test, so it comes
  // last.
  identity.file_id = 8;
  EXPECT_EQ(read_all(), "Diff partition payload checksum is invalid");
}

TEST_F(PartitionFileTest, RecordsAreFramedCountedAndCheckedBeforeUse) {
  // Sealed with a correct checksum, so that the checks of the records are reached.
  struct Case {
    std::string payload;
    uint64_t records;
    const char* text;
  };
  // The cases use a record limit of 32 bytes, which the 40 letters exceed. The literal "\x05" is
  // split from "abc" because those letters are hex digits and would join the escape; it announces
  // 5 bytes where 3 follow. Two records sealed as 1 leave bytes over, and sealed as 3 they run
  // out.
  const std::vector<Case> cases = {
      {std::string(10, '\xff'), 1, "Diff record framing overflowed"},
      {payload_of({std::string(40, 'a')}), 1, "Diff partition record exceeds max_record_bytes"},
      {"\x05" "abc", 1, "Diff record crosses the partition payload boundary"},
      {payload_of({"a", "b"}), 1, "Diff partition record count leaves payload bytes"},
      {payload_of({"a", "b"}), 3, "Diff partition is truncated"},
      {payload_of({"a", "refused"}), 2, "Diff record contains trailing bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both the file and the sizes are reset, so that each case is written as the first block of a
    // new file.
    std::filesystem::remove(path);
    sizes.clear();
    append({c.payload}, {c.records});
    EXPECT_EQ(read_all(32, [](std::string_view record) {
                if (record == "refused") throw corrupt_data_error("Diff record contains trailing bytes");
              }),
              c.text);
  }
}

// The records of a side with an Int64 key and an Int64 value, written out as the record format has them.
std::string int_record(const std::string& key, const std::string& values) {
  // Only the key has a length in front; the values run to the end of the record.
  std::string body;
  char length[kMaxVarintBytes];
  body.append(length, static_cast<size_t>(put_varint(length, key.size()) - length));
  body += key + values;
  return body;
}

// A key cell: its marker, then the value's 8 bytes.
std::string cell(char marker, int64_t value) {
  // All 9 bytes are filled with the marker, and the value then overwrites the last 8.
  std::string bytes(9, marker);
  std::memcpy(bytes.data() + 1, &value, 8);
  return bytes;
}

TEST(DiffRecordCheck, RefusesRecordsThatDoNotFollowTheLayout) {
  // The stream has no rows; it only supplies the schema, in which column 0 is the key and v the
  // one value column.
  arrow::StreamReader reader = test::owned_stream(test::cells_stream({{"id"}, {"v"}}, {}));
  const DiffRowLayout layout(*reader.schema(), {0});
  const std::string key = cell('\x01', 5);
  const auto check = [&](const std::string& record) {
    return test::error_text([&] { layout.check_record(record); }, ErrorCode::CorruptPartition);
  };
  // The values begin with a byte of null bits, so cell('\0', 7) serves here as "v is present"
  // followed by its 8 bytes. With bit 0 set v is null and no bytes follow.
  EXPECT_EQ(check(int_record(key, cell('\0', 7))), "accepted");
  EXPECT_EQ(check(int_record(key, "\x01")), "accepted");                          // v null
  // The length is given because a zero byte would otherwise end the string at once and leave it
  // empty.
  EXPECT_EQ(check(int_record(std::string("\x00", 1), "\x01")), "accepted");       // the key null too
  EXPECT_EQ(check(int_record(key.substr(0, 5), "\x01")), "Diff partition is truncated");
  EXPECT_EQ(check(int_record(cell('\x02', 5), "\x01")), "Diff record contains trailing bytes");  // marker
  EXPECT_EQ(check(int_record(key + "x", "\x01")), "Diff record contains trailing bytes");
  EXPECT_EQ(check(int_record(key, "\x03")), "Diff record contains trailing bytes");  // a bit past the columns
  EXPECT_EQ(check(int_record(key, std::string("\x00", 1) + "abc")), "Diff partition is truncated");
  EXPECT_EQ(check(int_record(key, "\x01" "x")), "Diff record contains trailing bytes");
  EXPECT_EQ(check(int_record(key, "")), "Diff partition is truncated");
  // The length byte says 127, but only the 9 bytes of the key follow.
  EXPECT_EQ(check("\x7f" + key), "Diff partition is truncated");  // a key longer than the record
  // 0xc3 opens a two-byte UTF-8 sequence, and 0x28 cannot continue one.
  EXPECT_EQ(test::error_text([] { check_display_text("\xc3\x28"); }, ErrorCode::CorruptPartition),
            "Diff display key is not valid UTF-8");
}

}  // namespace
}  // namespace qv
