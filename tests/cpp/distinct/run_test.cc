#include "distinct/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "distinct/fixture.h"

namespace qv {
namespace {

using namespace test;

ExactStore spilling_store(ExactValueKind kind, const TempDir& dir, ResourceAccount account = big_account()) {
  return new_exact_store(kind, std::move(account), dir.path(), std::nullopt, CancelFlag());
}

TEST(RunFile, SpilledBytesRunIsByteExact) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  ExactStore store = spilling_store(ExactValueKind::Bytes, dir, account);
  insert_exact_value(store, ExactValue::byte_value("ab"), 2);
  insert_exact_value(store, ExactValue::byte_value("a"), 9);
  insert_exact_value(store, ExactValue::byte_value("ab"), 1);
  spill_exact_buffer(store);
  ASSERT_EQ(store.runs().size(), 1u);
  const ExactRun& run = store.runs()[0];

  std::string payload;
  for (auto [value, row] : std::vector<std::pair<std::string, uint64_t>>{{"a", 9}, {"ab", 1}, {"ab", 2}}) {
    put_u32(payload, static_cast<uint32_t>(value.size()));
    payload += value;
    put_u64(payload, row);
  }
  ASSERT_EQ(payload.size(), 41u);
  const std::string expected = header_bytes(ExactValueKind::Bytes, 3, 41, blake3_digest(payload)) + payload;
  ASSERT_EQ(expected.size(), 101u);
  EXPECT_EQ(read_file(run.path()), expected);
  EXPECT_EQ(run.record_count, 3u);
  EXPECT_EQ(run.payload_len, 41u);
  EXPECT_EQ(run.longest_value_len, 2u);
  EXPECT_EQ(run.digest, blake3_digest(payload));
  EXPECT_EQ(run.temp_reservation.bytes(), 101u);
  EXPECT_EQ(account.temp_used(), 101u);
  // The buffer went with the spill: only the samples reservation remains.
  EXPECT_FALSE(store.buffer_allocated());
  EXPECT_EQ(account.memory_used(), 100u * 16);
}

// A byte buffer too large to sort well without a spare word per entry is written in parts, each run its part of
// the entries in merge order: the short values (packed by the sort) and longer ones, repeats back to back (which
// share their bytes) and apart, against the (value, row) order of the same pairs.
TEST(RunFile, LargeByteBufferWithoutSortRoomIsWrittenInPartsEachInOrder) {
  TempDir dir = scratch_dir();
  ResourceAccount account = big_account();
  ExactStore store = spilling_store(ExactValueKind::Bytes, dir, account);
  // Values are drawn from a sorted dictionary, so the expected order is that of (rank, row) pairs.
  std::mt19937_64 random(73);
  std::vector<std::string> dictionary;
  for (int i = 0; i < 6000; ++i) {
    const size_t lengths[] = {0, 3, 7, 8, 9, 15, 23};
    std::string value(lengths[random() % 7], 'a');
    for (char& c : value) c = "ab\x00\xff"[random() % 4];
    dictionary.push_back(std::move(value));
  }
  std::sort(dictionary.begin(), dictionary.end());
  dictionary.erase(std::unique(dictionary.begin(), dictionary.end()), dictionary.end());
  const size_t count = kPartedSpillEntries + 4321;
  std::vector<std::pair<uint32_t, uint64_t>> entries;  // (rank, row)
  entries.reserve(count);
  uint64_t arena_bytes = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t rank = i > 0 && random() % 8 == 0 ? entries.back().first
                                                      : static_cast<uint32_t>(random() % dictionary.size());
    arena_bytes += dictionary[rank].size();
    entries.emplace_back(rank, 3 * i + 5);
  }
  // Storage for exactly the values: no spare word per entry is left for the sort.
  ExactBuffer buffer(ExactValueKind::Bytes);
  buffer.allocate(Reservation(), count, arena_bytes);
  for (const auto& [rank, row] : entries) {
    buffer.append_bytes(reinterpret_cast<const uint8_t*>(dictionary[rank].data()), dictionary[rank].size(), row);
  }
  const std::vector<size_t> ends = buffer.spill_parts();
  ASSERT_EQ(ends.size(), 2u);
  ASSERT_EQ(ends[1], count);
  // The entries before the second part give it a spare word per entry and room for its kept ranges.
  EXPECT_GE(2 * ends[0], (count - ends[0]) * 33 / 32 + 1);
  // Storage too small for the buffer as one run is refused with that run's figures, before any part is written.
  const uint64_t one_run = count * kByteRecordOverhead + arena_bytes + kRunHeaderBytes;
  {
    ResourceAccount small = root_account(limits_with(1ull << 40, one_run - 1));
    ExactStore refused = spilling_store(ExactValueKind::Bytes, dir, small);
    const std::optional<EngineError> error = error_of([&] { refused.run_set().write_run(buffer); });
    ASSERT_TRUE(error.has_value());
    expect_limit(*error, "temporary storage", one_run, 0, one_run - 1);
    EXPECT_EQ(files_in(dir.path()), 0u);
    EXPECT_FALSE(buffer.sorted());
  }
  store.run_set().write_run(buffer);
  ASSERT_EQ(store.runs().size(), 2u);

  uint64_t temp_bytes = 0;
  const size_t bounds[] = {0, ends[0], count};
  for (size_t part = 0; part < 2; ++part) {
    // Rows ascend with the entries, so (rank, row) order is the entries' order bucketed by rank.
    std::vector<size_t> starts(dictionary.size() + 1, 0);
    for (size_t i = bounds[part]; i < bounds[part + 1]; ++i) ++starts[entries[i].first + 1];
    for (size_t r = 0; r < dictionary.size(); ++r) starts[r + 1] += starts[r];
    std::vector<std::pair<uint32_t, uint64_t>> expected(bounds[part + 1] - bounds[part]);
    for (size_t i = bounds[part]; i < bounds[part + 1]; ++i) expected[starts[entries[i].first]++] = entries[i];
    const ExactRun& run = store.runs()[part];
    ExactRunReader reader = open_exact_run(run);
    ExactRecord record;
    uint64_t payload = 0, longest = 0;
    size_t read = 0;
    for (; read_exact_record(reader, record); ++read) {
      ASSERT_LT(read, expected.size());
      const std::string& value = dictionary[expected[read].first];
      // One check a record: a message for each of millions would swamp the sanitizer builds.
      if (record.bytes != value || record.row != expected[read].second) {
        FAIL() << "run " << part << ", record " << read << ": row " << record.row << ", expected row "
               << expected[read].second;
      }
      payload += kByteRecordOverhead + value.size();
      longest = std::max<uint64_t>(longest, value.size());
    }
    EXPECT_EQ(read, expected.size());
    EXPECT_EQ(run.record_count, expected.size());
    EXPECT_EQ(run.payload_len, payload);
    EXPECT_EQ(run.longest_value_len, longest);
    EXPECT_EQ(static_cast<uint64_t>(std::filesystem::file_size(run.path())), run.temp_reservation.bytes());
    temp_bytes += run.temp_reservation.bytes();
  }
  EXPECT_EQ(account.temp_used(), temp_bytes);
}

TEST(RunFile, SignedRunSortsBySignedValueThenRow) {
  TempDir dir = scratch_dir();
  for (ExactValueKind kind : {ExactValueKind::Signed, ExactValueKind::Unsigned}) {
    ExactStore store = spilling_store(kind, dir);
    auto value = [kind](int64_t v) {
      return ExactValue{kind, static_cast<uint64_t>(v), {}};
    };
    insert_exact_value(store, value(5), 1);
    insert_exact_value(store, value(-3), 7);
    insert_exact_value(store, value(5), 0);
    spill_exact_buffer(store);
    const ExactRun& run = store.runs()[0];
    EXPECT_EQ(run.file_len(), 60u + 48);
    EXPECT_EQ(run.longest_value_len, 8u);
    std::vector<ExactRecord> minus_first = {num(kind, static_cast<uint64_t>(-3), 7), num(kind, 5, 0), num(kind, 5, 1)};
    std::vector<ExactRecord> minus_last = {num(kind, 5, 0), num(kind, 5, 1), num(kind, static_cast<uint64_t>(-3), 7)};
    EXPECT_EQ(read_all(run), kind == ExactValueKind::Signed ? minus_first : minus_last);
  }
}

// Spills the byte entries as one run (the buffer sized by `hint`) and checks its records against a plain sort.
void expect_spilled_in_merge_order(std::vector<std::pair<std::string, uint64_t>> entries, const TempDir& dir,
                                   uint64_t hint) {
  ExactStore store = new_exact_store(ExactValueKind::Bytes, big_account(), dir.path(), hint, CancelFlag());
  for (const auto& [value, row] : entries) insert_exact_value(store, ExactValue::byte_value(value), row);
  spill_exact_buffer(store);
  ASSERT_EQ(store.runs().size(), 1u);
  std::sort(entries.begin(), entries.end());
  std::vector<ExactRecord> expected;
  for (const auto& [value, row] : entries) expected.push_back(bytes_record(value, row));
  EXPECT_EQ(read_all(store.runs()[0]), expected);
}

// Enough entries for the byte sort's radix passes, with shared prefixes longer than one pass, prefixes of other
// values, bytes on both sides of 0x80 and repeated (value, row) pairs.
TEST(RunFile, LargeByteRunIsInMergeOrder) {
  TempDir dir = scratch_dir();
  std::mt19937_64 random(11);
  std::vector<std::pair<std::string, uint64_t>> entries;
  const std::string stems[] = {"", "a", "prefix-shared-by-many-", std::string(300, '\x80')};
  for (int i = 0; i < 6000; ++i) {
    std::string value = stems[random() % 4];
    for (size_t n = random() % 6; n > 0; --n) value.push_back(static_cast<char>("\x00a\x7f\x80\xff"[random() % 5]));
    entries.push_back({value, random() % 50});
  }
  expect_spilled_in_merge_order(entries, dir, 100000);
}

// The spill writes a value the sort kept in order as its range's shared prefix and its next 8 bytes, and a
// short value as the word it was packed into. Long values sharing prefixes of every length around 8 bytes are
// mixed with short values that order just before, between and after them, over many stage blocks. There are
// more of them than one sort in the cache takes, so the sort splits them past the shared prefix first.
TEST(RunFile, SpilledPrefixesAndShortValuesAreInMergeOrder) {
  TempDir dir = scratch_dir();
  std::mt19937_64 random(12);
  const char* letters = "AMZamz\x01\xfe";
  for (size_t depth : {0, 3, 7, 8, 9, 16}) {
    SCOPED_TRACE(testing::Message() << "prefix of " << depth << " bytes");
    const std::string prefix(depth, 'a');
    std::vector<std::pair<std::string, uint64_t>> entries;
    for (size_t i = 0; i < 2 * entry_sort::kCachedMaximum; ++i) {
      std::string value;
      if (i % 5 == 0) {
        // Short: a part of the prefix, then a byte below, at or above the prefix's own.
        value = prefix.substr(0, random() % std::min<size_t>(depth + 1, 7));
        if (value.size() < 7 && random() % 2) value.push_back("`az"[random() % 3]);
      } else {
        value = prefix;
        for (size_t n = std::max<size_t>(8 - std::min<size_t>(depth, 8), 1 + random() % 8); n > 0; --n) {
          value.push_back(letters[random() % 8]);
        }
      }
      entries.push_back({value, random() % 30000});
    }
    expect_spilled_in_merge_order(entries, dir, 200000);
  }
}

TEST(RunFile, EmptyRunIsAHeaderOnly) {
  TempDir dir = scratch_dir();
  ExactRun run = raw_run(dir.path(), ExactValueKind::Unsigned, 0, "", 8);
  EXPECT_EQ(read_file(run.path()).size(), 60u);
  CancelFlag cancel;
  cancel.set();
  verify_exact_run(run, cancel);  // no block to hash, so no flag test
  EXPECT_TRUE(read_all(run).empty());
}

// Every way of damaging a run file, one field at a time, with the message that catches it and the step.
TEST(RunFile, DamagedFilesAreRefusedWithTheirTexts) {
  enum Step { Verify, Open };
  struct Case {
    const char* name;
    void (*damage)(std::string& file);
    Step step;
    const char* text;
  };
  const Case cases[] = {
      {"one byte longer", [](std::string& f) { f.push_back('\0'); }, Verify, "Exact run length does not match its header"},
      {"one byte shorter", [](std::string& f) { f.pop_back(); }, Verify, "Exact run length does not match its header"},
      {"longer, at open", [](std::string& f) { f.push_back('\0'); }, Open, "Exact run length does not match its header"},
      {"magic", [](std::string& f) { f[7] = '2'; }, Open, "Exact run magic is invalid"},
      {"version", [](std::string& f) { f[8] = 2; }, Open, "Exact run version is unsupported"},
      {"version high byte", [](std::string& f) { f[9] = 1; }, Open, "Exact run version is unsupported"},
      {"kind tag 0", [](std::string& f) { f[10] = 0; }, Open, "Exact run value kind is invalid"},
      {"kind tag 5", [](std::string& f) { f[10] = 5; }, Open, "Exact run value kind is invalid"},
      {"other valid kind", [](std::string& f) { f[10] = 1; }, Open, "Exact run metadata changed after creation"},
      {"record count", [](std::string& f) { f[12] ^= 1; }, Open, "Exact run metadata changed after creation"},
      {"payload length", [](std::string& f) { f[20] ^= 1; }, Open, "Exact run metadata changed after creation"},
      {"header digest", [](std::string& f) { f[28 + 31] ^= 1; }, Open, "Exact run metadata changed after creation"},
      {"payload byte", [](std::string& f) { f[60 + 17] ^= 0x40; }, Verify, "Exact run payload checksum is invalid"},
  };
  TempDir dir = scratch_dir();
  std::string payload;
  for (uint64_t i = 0; i < 4; ++i) {
    put_u64(payload, 100 + i);
    put_u64(payload, i);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactRun run = raw_run(dir.path(), ExactValueKind::Unsigned, 4, payload, 8);
    std::string file = read_file(run.path());
    c.damage(file);
    write_file(run.path(), file);
    if (c.step == Verify) {
      expect_corrupt(error_of([&] { verify_exact_run(run, CancelFlag()); }), c.text);
    } else {
      expect_corrupt(error_of([&] { open_exact_run(run); }), c.text);
    }
  }
}

// Structural faults inside a payload whose checksum matches (a writer bug, not a flipped bit): the reader's own
// checks catch them record by record.
TEST(RunFile, RecordsThatBreakThePayloadAreRefused) {
  struct Case {
    const char* name;
    ExactValueKind kind;
    uint64_t count;
    std::string payload;
    uint64_t longest;
    const char* text;
  };
  auto bytes_rec = [](uint32_t len, std::string value, uint64_t row) {
    std::string out;
    put_u32(out, len);
    out += value;
    put_u64(out, row);
    return out;
  };
  std::string two_numeric;
  put_u64(two_numeric, 1);
  put_u64(two_numeric, 0);
  put_u64(two_numeric, 2);
  put_u64(two_numeric, 0);
  const Case cases[] = {
      {"count one less than present", ExactValueKind::Unsigned, 1, two_numeric, 8,
       "Exact run record count does not consume its payload"},
      {"count one more than present", ExactValueKind::Unsigned, 3, two_numeric, 8,
       "Exact run record crosses the payload boundary"},
      {"row cut short", ExactValueKind::Signed, 1, two_numeric.substr(0, 12), 8,
       "Exact run record crosses the payload boundary"},
      {"length cut short", ExactValueKind::Bytes, 1, std::string(3, '\0'), 0,
       "Exact run record crosses the payload boundary"},
      {"length leaves no room for the row", ExactValueKind::Bytes, 1, bytes_rec(5, "abcde", 1).substr(0, 13), 5,
       "Exact run byte length exceeds its bounded payload"},
      {"length beyond the run's longest value", ExactValueKind::Bytes, 1, bytes_rec(3, "abc", 1), 2,
       "Exact run byte length exceeds its bounded payload"},
  };
  TempDir dir = scratch_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactRun run = raw_run(dir.path(), c.kind, c.count, c.payload, c.longest);
    expect_corrupt(error_of([&] { read_all(run); }), c.text);
    // The merges view records in place; the checks are the same.
    ExactRunReader viewing = open_exact_run(run);
    ExactRecordView view;
    expect_corrupt(error_of([&] {
                     while (read_exact_view(viewing, view)) {
                     }
                   }),
                   c.text);
  }
}

// The order key of a record, byte by byte: its first 16 bytes big-endian, zero padded; a number's unsigned order.
ExactOrderKey key_by_hand(const ExactRecord& record) {
  if (record.kind != ExactValueKind::Bytes) {
    const uint64_t flip = record.kind == ExactValueKind::Signed ? 1ull << 63 : 0;
    return ExactOrderKey{record.bits ^ flip} << 64;
  }
  ExactOrderKey key = 0;
  for (size_t i = 0; i < 16; ++i) {
    key = (key << 8) | (i < record.bytes.size() ? static_cast<uint8_t>(record.bytes[i]) : 0);
  }
  return key;
}

// Records of 12 to 52 bytes over many staging buffers, so that some lie wholly in what is staged and some cross
// its end in the length, the value or the row; and a value longer than the staging buffer, read past it.
TEST(RunFile, ReadsAcrossStagingBuffersGiveTheRecordsAndTheirKeys) {
  TempDir dir = scratch_dir();
  std::mt19937_64 random(5);
  std::vector<ExactRecord> expected;
  std::string payload;
  for (int i = 0; payload.size() < 40 * kRunStagingBytes; ++i) {
    if (i == 1000) {
      // Longer than the buffer, starting part-way into it.
      const std::string value(kRunStagingBytes + 3, 'L');
      put_u32(payload, static_cast<uint32_t>(value.size()));
      payload += value;
      put_u64(payload, 1);
      expected.push_back(bytes_record(value, 1));
      continue;
    }
    std::string value(random() % 41, '\0');
    for (char& ch : value) ch = static_cast<char>(random() % 3 == 0 ? 0xff : random());
    const uint64_t row = random();
    put_u32(payload, static_cast<uint32_t>(value.size()));
    payload += value;
    put_u64(payload, row);
    expected.push_back(bytes_record(value, row));
  }
  std::string numbers;
  std::vector<ExactRecord> expected_numbers;
  for (uint64_t bits : {uint64_t(-1), uint64_t(0), uint64_t(1) << 63, uint64_t(5)}) {
    put_u64(numbers, bits);
    put_u64(numbers, 7);
    expected_numbers.push_back(num(ExactValueKind::Signed, bits, 7));
  }
  const std::pair<ExactRun, const std::vector<ExactRecord>*> runs[] = {
      {raw_run(dir.path(), ExactValueKind::Bytes, expected.size(), payload, kRunStagingBytes + 3), &expected},
      {raw_run(dir.path(), ExactValueKind::Signed, expected_numbers.size(), numbers, 8), &expected_numbers}};
  for (const auto& [run, want] : runs) {
    ExactRunReader reader = open_exact_run(run);
    ExactRecord record;
    for (const ExactRecord& next : *want) {
      ASSERT_TRUE(read_exact_record(reader, record));
      ASSERT_EQ(record, next);
    }
    EXPECT_FALSE(read_exact_record(reader, record));

    ExactRunReader viewing = open_exact_run(run);
    ExactRecordView view;
    for (const ExactRecord& next : *want) {
      ASSERT_TRUE(read_exact_view(viewing, view));
      const ExactRecord viewed{view.kind, view.bits, std::string(reinterpret_cast<const char*>(view.data), view.len),
                               view.row};
      ASSERT_EQ(viewed, next);
      ASSERT_TRUE(view.key == key_by_hand(next)) << next.bytes.size();
    }
    EXPECT_FALSE(read_exact_view(viewing, view));
  }
}

TEST(RunFile, FileChangedUnderAnOpenReader) {
  TempDir dir = scratch_dir();
  std::string payload;
  for (uint64_t i = 0; i < 64; ++i) {
    put_u64(payload, i);
    put_u64(payload, 1);
  }
  {
    // Cut beyond what the reader has buffered, inside a record.
    ExactRun run = raw_run(dir.path(), ExactValueKind::Unsigned, 64, payload, 8);
    ExactRunReader reader = open_exact_run(run);
    ASSERT_EQ(::truncate(run.path().c_str(), 60 + 500), 0);
    ExactRecord record;
    expect_corrupt(error_of([&] {
                     while (read_exact_record(reader, record)) {
                     }
                   }),
                   "Exact run is truncated");
  }
  {
    ExactRun run = raw_run(dir.path(), ExactValueKind::Unsigned, 64, payload, 8);
    ExactRunReader reader = open_exact_run(run);
    ExactRecord record;
    for (uint64_t i = 0; i < 64; ++i) {
      ASSERT_TRUE(read_exact_record(reader, record));
      EXPECT_EQ(record, num(ExactValueKind::Unsigned, i, 1));
    }
    std::ofstream(run.path(), std::ios::app) << "x";
    expect_corrupt(error_of([&] { read_exact_record(reader, record); }), "Exact run contains trailing bytes");
  }
  {
    // The payload ends 4 bytes into the last record's row; bytes appended after opening must not complete it.
    std::string bytes_payload;
    for (uint64_t i = 0; i < 40; ++i) {
      put_u32(bytes_payload, 0);
      put_u64(bytes_payload, i);
    }
    bytes_payload.resize(bytes_payload.size() - 4);
    for (int viewing = 0; viewing < 2; ++viewing) {
      ExactRun run = raw_run(dir.path(), ExactValueKind::Bytes, 40, bytes_payload, 0);
      ExactRunReader reader = open_exact_run(run);
      std::ofstream(run.path(), std::ios::app) << std::string(8, '\x01');
      ExactRecord record;
      ExactRecordView view;
      auto read = [&] { return viewing ? read_exact_view(reader, view) : read_exact_record(reader, record); };
      for (uint64_t i = 0; i < 39; ++i) ASSERT_TRUE(read());
      expect_corrupt(error_of(read), "Exact run record crosses the payload boundary");
    }
  }
}

// A Bytes run of several hundred KiB, many staging buffers long, with values of every length up to a few hundred
// bytes, its records and where each record starts in the payload.
struct LongBytesRun {
  std::string payload;
  std::vector<ExactRecord> records;
  std::vector<size_t> starts;
};

LongBytesRun long_bytes_payload() {
  LongBytesRun out;
  for (uint64_t i = 0; out.payload.size() < 700000; ++i) {
    std::string value(i % 301, static_cast<char>('a' + i % 26));
    if (!value.empty()) value.back() = static_cast<char>(i);
    out.starts.push_back(out.payload.size());
    put_u32(out.payload, static_cast<uint32_t>(value.size()));
    out.payload += value;
    put_u64(out.payload, i);
    out.records.push_back(bytes_record(value, i));
  }
  return out;
}

// A reader paused between records while its file is cut or rewritten gives the records it had before the change
// and then the error the change makes, through either read: never a signal, never a clean end.
TEST(RunFile, FileCutOrRewrittenUnderAPausedReader) {
  const LongBytesRun run_data = long_bytes_payload();
  const size_t past_staged = 3 * kRunStagingBytes;
  const size_t boundary = *std::lower_bound(run_data.starts.begin(), run_data.starts.end(), past_staged);
  struct Case {
    const char* name;
    size_t paused_after;  // records read before the change
    void (*change)(const std::string& path, size_t at);
    size_t at;  // payload offset the change starts at
    const char* text;
  };
  auto cut = [](const std::string& path, size_t at) { ASSERT_EQ(::truncate(path.c_str(), 60 + at), 0); };
  auto overwrite = [](const std::string& path, size_t at) {
    // In place, from `at` to the end: every length read there is far above the run's longest value.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string ones(700000, '\xff');
    ASSERT_GT(::pwrite(fd, ones.data(), ones.size() - at, 60 + at), 0);
    ::close(fd);
  };
  auto rewrite_shorter = [](const std::string& path, size_t at) {
    std::string file = read_file(path);
    file.resize(60 + at);
    write_file(path, file);
  };
  const Case cases[] = {
      {"cut to the header", 1, cut, 0, "Exact run is truncated"},
      {"cut inside the staged bytes", 1, cut, 1000, "Exact run is truncated"},
      {"cut inside a record past them", 1, cut, past_staged + 5, "Exact run is truncated"},
      {"cut at a record boundary past them", 1, cut, boundary, "Exact run is truncated"},
      {"cut behind a reader that read past it", 2000, cut, boundary, "Exact run is truncated"},
      {"rewritten in place past the staged bytes", 1, overwrite, boundary,
       "Exact run byte length exceeds its bounded payload"},
      {"rewritten shorter", 700, rewrite_shorter, boundary + 7, "Exact run is truncated"},
  };
  TempDir dir = scratch_dir();
  for (const Case& c : cases) {
    for (int viewing = 0; viewing < 2; ++viewing) {
      SCOPED_TRACE(testing::Message() << c.name << (viewing ? ", viewed" : ", read"));
      ExactRun run = raw_run(dir.path(), ExactValueKind::Bytes, run_data.records.size(), run_data.payload, 300);
      verify_exact_run(run, CancelFlag());
      ExactRunReader reader = open_exact_run(run);
      size_t read = 0;
      ExactRecord record;
      ExactRecordView view;
      auto next = [&] {
        if (!viewing) return read_exact_record(reader, record);
        if (!read_exact_view(reader, view)) return false;
        record = ExactRecord{view.kind, view.bits, std::string(reinterpret_cast<const char*>(view.data), view.len),
                             view.row};
        return true;
      };
      for (; read < c.paused_after; ++read) {
        ASSERT_TRUE(next());
        ASSERT_EQ(record, run_data.records[read]);
      }
      c.change(run.path(), c.at);
      const EngineError error = error_of([&] {
        while (next()) {
          // What the reader had staged before the change, and whatever still lies before it, reads as written.
          ASSERT_EQ(record, run_data.records[read]);
          ++read;
        }
      });
      expect_corrupt(error, c.text);
      EXPECT_LT(read, run_data.records.size());
    }
  }
}

// A bit flipped in a later stage of a long payload, and a file cut under verification's reads.
TEST(RunFile, VerificationReadsTheWholePayload) {
  const LongBytesRun run_data = long_bytes_payload();
  TempDir dir = scratch_dir();
  ExactRun run = raw_run(dir.path(), ExactValueKind::Bytes, run_data.records.size(), run_data.payload, 300);
  verify_exact_run(run, CancelFlag());
  std::string file = read_file(run.path());
  file[600000] ^= 0x10;
  write_file(run.path(), file);
  expect_corrupt(error_of([&] { verify_exact_run(run, CancelFlag()); }), "Exact run payload checksum is invalid");
}

TEST(RunFile, MissingFileIsAnIoError) {
  TempDir dir = scratch_dir();
  ExactRun run = raw_run(dir.path(), ExactValueKind::Unsigned, 0, "", 8);
  ::unlink(run.path().c_str());
  for (int step = 0; step < 2; ++step) {
    EngineError error = error_of([&] { step == 0 ? verify_exact_run(run, CancelFlag()) : (void)open_exact_run(run); });
    EXPECT_EQ(error.variant(), ErrorVariant::Io);
    EXPECT_EQ(error.text(), "No such file or directory");
  }
}

TEST(RunFile, VerificationTestsTheFlagBeforeEveryBlock) {
  TempDir dir = scratch_dir();
  ExactRun run = raw_run(dir.path(), ExactValueKind::Unsigned, 1, std::string(16, '\0'), 8);
  CancelFlag cancel;
  verify_exact_run(run, cancel);
  cancel.set();
  EXPECT_EQ(error_of([&] { verify_exact_run(run, cancel); }).variant(), ErrorVariant::Cancelled);
}

// Writers accept byte values up to 4 GiB - 1, so readers bound a record by the run's own longest value rather
// than by a fixed size: a value just over 64 MiB must come back intact.
TEST(RunFile, ValueLongerThan64MiBReadsBack) {
  TempDir dir = scratch_dir();
  ExactStore store = spilling_store(ExactValueKind::Bytes, dir);
  std::string big(67108865, 'q');
  big.back() = 'z';
  insert_exact_value(store, ExactValue::byte_value(big), 4);
  spill_exact_buffer(store);
  const ExactRun& run = store.runs()[0];
  EXPECT_EQ(run.longest_value_len, big.size());
  std::vector<ExactRecord> records = read_all(run);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].bytes == big && records[0].row == 4);
}

TEST(RunFile, MergeMemorySize) {
  TempDir dir = scratch_dir();
  std::vector<ExactRun> runs;
  EXPECT_EQ(merge_memory_size(runs), 0u);
  runs.push_back(raw_run(dir.path(), ExactValueKind::Bytes, 0, "", 2));
  runs.push_back(raw_run(dir.path(), ExactValueKind::Bytes, 0, "", 9));
  runs.push_back(raw_run(dir.path(), ExactValueKind::Bytes, 0, "", 0));
  EXPECT_EQ(merge_memory_size(runs), 3 * 368u + 2 + 9 + 0 + 9);
  runs[2].longest_value_len = UINT64_MAX - 368 - 2 * 368 - 11 + 1;
  expect_corrupt(error_of([&] { merge_memory_size(runs); }), "Exact merge size overflowed");
}

TEST(RunFile, KindTags) {
  EXPECT_EQ(run_kind_from_tag(0x0104), ExactValueKind::Bytes);  // only the low byte is decoded
  EXPECT_EQ(run_kind_from_tag(1), ExactValueKind::Signed);
  EXPECT_EQ(run_tag(ExactValueKind::FloatBits), 3);
  expect_corrupt(error_of([] { run_kind_from_tag(0x0100); }), "Exact run value kind is invalid");
}

}  // namespace
}  // namespace qv
