#include "diff/partitioned_diff.h"

#include <cstring>
#include <memory>

#include "base/error.h"
#include "diff/in_memory_diff.h"
#include "diff/key_index.h"
#include "diff/key_order.h"
#include "diff/partition_file.h"
#include "diff/row_groups.h"
#include "encoding/byte_order.h"
#include "hash/blake3_short.h"
#include "json/canonical.h"

namespace qv {
namespace {

constexpr std::string_view kSchemaDigestTag = tag_with_nul("quorvalent:diff-schema:v2");

uint64_t add_record_length(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  if (sum < a) throw corrupt_data_error("Diff record length overflowed");
  return sum;
}

// The body of a record: key, display key, row digest, value count and the packed values, written at `out`.
void write_body(const EncodedDiffRow& row, char* out) {
  const uint64_t key_length = row.key.size();
  const uint64_t display_length = row.display.size();
  const uint32_t count = static_cast<uint32_t>(row.value_count);
  std::memcpy(out, &key_length, 8);
  std::memcpy(out + 8, row.key.data(), key_length);
  out += 8 + key_length;
  std::memcpy(out, &display_length, 8);
  std::memcpy(out + 8, row.display.data(), display_length);
  out += 8 + display_length;
  std::memcpy(out, row.digest.data(), row.digest.size());
  std::memcpy(out + 32, &count, 4);
  std::memcpy(out + 36, row.values.data(), row.values.size());
}

// The digests a group of rows needs, hashed side by side: each row's digest and the hash of its key bytes (whose
// first byte picks the partition). Inputs longer than one chunk are hashed on their own.
class GroupDigests {
 public:
  void compute(RowGroup& group) {
    slots_.clear();
    count_ = 0;
    for (size_t i = 0; i < group.size; ++i) {
      EncodedDiffRow& row = group.rows[i];
      add(row.digest, digest_input_bound(row.values, row.value_count),
          [&](char* out) { return write_digest_input(row.values, row.value_count, out); });
      add(key_digests_[i], row.key.size(), [&](char* out) {
        std::memcpy(out, row.key.data(), row.key.size());
        return row.key.size();
      });
    }
    const uint8_t* pointers[2 * kGroupRows];
    Digest32 digests[2 * kGroupRows];
    for (size_t j = 0; j < count_; ++j) pointers[j] = reinterpret_cast<const uint8_t*>(slots_.data()) + offsets_[j];
    blake3_short_digests(pointers, sizes_, count_, digests[0].data());
    for (size_t j = 0; j < count_; ++j) *targets_[j] = digests[j];
  }
  uint32_t partition_of(size_t row) const { return key_digests_[row][0] & (kDiffPartitions - 1); }

 private:
  // The input is written by write(at) into zeroed room for `bound` bytes, which returns its length; the room
  // is then cut to the input's slot, whose bytes past the input are still zero.
  template <class Write>
  void add(Digest32& target, size_t bound, Write&& write) {
    const size_t offset = slots_.size();
    slots_.resize(offset + short_message_slot_bytes(bound));
    const size_t size = write(slots_.data() + offset);
    if (size > kShortMessageMax) {
      target = blake3_digest(std::string_view(slots_).substr(offset, size));
      slots_.resize(offset);
      return;
    }
    slots_.resize(offset + short_message_slot_bytes(size));
    offsets_[count_] = offset;
    sizes_[count_] = static_cast<uint32_t>(size);
    targets_[count_++] = &target;
  }

  std::string slots_;  //!< at most 2 KiB a row: the longer inputs are not kept
  size_t count_ = 0;
  size_t offsets_[2 * kGroupRows];
  uint32_t sizes_[2 * kGroupRows];
  Digest32* targets_[2 * kGroupRows];
  Digest32 key_digests_[kGroupRows];
};

// What the account tree has left of the memory limit. A partition file of at most this many bytes is held in
// memory while it is read: what the rest of the diff holds is within its charges, so the whole stays within
// the limit (and the records kept of a held `before` file, viewed in it, are charged more than their bytes).
uint64_t memory_headroom(const ResourceAccount& account) {
  const AccountNode& root = account.root();
  const uint64_t used = root.used_of(ResourceKind::Memory);
  const uint64_t limit = root.limit_of(ResourceKind::Memory);
  return used < limit ? limit - used : 0;
}

// The fields of a record kept by the merge, from its framing (u64 body length, then the body), which the reader
// has verified.
struct RecordFields {
  explicit RecordFields(const char* framing) {
    const char* body = framing + 8;
    const uint64_t body_length = load_u64(framing);
    const uint64_t key_length = load_u64(body);
    const char* at = body + 8 + key_length;
    const uint64_t display_length = load_u64(at);
    display = std::string_view(at + 8, static_cast<size_t>(display_length));
    at += 8 + display_length;
    digest = at;
    std::memcpy(&value_count, at + 32, 4);
    values = std::string_view(at + 36, static_cast<size_t>(body + body_length - (at + 36)));
  }
  std::string_view display;
  const char* digest;
  uint32_t value_count;
  std::string_view values;
};

std::string_view record_key(const char* framing) {
  return std::string_view(framing + 16, static_cast<size_t>(load_u64(framing + 8)));
}

// Records are read and looked up this many at a time, so that the index slots and records a group needs are
// fetched together instead of one after the other: at 10 M rows a side, groups of 1, 8, 16 and 32 took 13.0,
// 11.2, 11.5 and 11.4 s (measured).
constexpr size_t kMergeGroup = 16;

// Reads the file to its end in groups of records with their key hashes, handing each to on_group(records,
// hashes, n). A streamed file's records view a buffer the next read reuses, so they go one at a time. A read
// error first lets the records before it be handled, so that their errors come first.
template <class OnGroup>
void read_in_groups(PartitionReader& reader, OnGroup&& on_group) {
  PartitionRecord records[kMergeGroup];
  uint64_t hashes[kMergeGroup];
  const size_t group = reader.holds_payload() ? kMergeGroup : 1;
  for (bool more = true; more;) {
    size_t n = 0;
    try {
      while (n < group && (more = reader.next(records[n]))) {
        hashes[n] = hash_key(records[n].key);
        ++n;
      }
    } catch (...) {
      on_group(records, hashes, n);
      throw;
    }
    on_group(records, hashes, n);
  }
}

// The charges of the merge's memory budget.
constexpr uint64_t kBeforeRecordOverhead = 192;
constexpr uint64_t kValueOverhead = 24;
constexpr uint64_t kAfterKeyOverhead = 64;

}  // namespace

Digest32 diff_schema_digest(const std::vector<DiffColumn>& columns) {
  std::string input(kSchemaDigestTag);
  for (const DiffColumn& column : columns) {
    append_u64(input, column.name.size());
    input += column.name;
    append_u64(input, column.type_text.size());
    input += column.type_text;
    input.push_back(column.nullable ? '\x01' : '\0');
  }
  return blake3_digest(input);
}

uint32_t diff_partition_of(std::string_view key) { return blake3_digest(key)[0] & (kDiffPartitions - 1); }

PartitionedDiffSide partition_diff_side(arrow::StreamReader& reader, const std::vector<std::string>& keys,
                                        const std::string& directory, const char* label, const ResourceAccount& root,
                                        ChunkedReservation& temp_budget, const CancelFlag& cancel) {
  const arrow::Schema& schema = *reader.schema();
  std::vector<size_t> key_positions = resolve_diff_key_columns(keys, schema);
  PartitionedDiffSide side;
  side.columns = diff_columns(schema);
  side.schema_digest = diff_schema_digest(side.columns);
  for (uint32_t i = 0; i < kDiffPartitions; ++i) {
    side.files.push_back(directory + "/" + label + "-" + std::to_string(i) + ".qvpart");
  }
  charge_temp_storage(temp_budget, kDiffPartitions * kPartitionHeaderBytes);
  Reservation writers_memory = reserve_bytes(root, kPartitionWritersMemory, ResourceKind::Memory);
  std::vector<std::unique_ptr<PartitionWriter>> writers;
  writers.reserve(kDiffPartitions);
  for (const std::string& path : side.files) {
    writers.push_back(std::make_unique<PartitionWriter>(path, side.schema_digest));
  }
  const uint64_t max_record_bytes = std::min(root.limits().max_memory_bytes, kMaxDiffRecordBytes);

  DiffRowEncoder encoder(schema, std::move(key_positions));
  auto digests = std::make_unique<GroupDigests>();
  const auto spill_row = [&](const EncodedDiffRow& row, PartitionWriter& writer) {
    uint64_t body = add_record_length(8 + 8 + 32 + 4, row.key.size());
    body = add_record_length(body, row.display.size());
    body = add_record_length(body, row.values.size());
    if (body > max_record_bytes) {
      throw EngineError::resource_limit("diff partition record bytes", body, 0, max_record_bytes);
    }
    // The scratch is charged as the record bytes require; it is only filled for a record that does not fit in
    // what is left of the writer's stage.
    if (writer.scratch_capacity < body) {
      writer.scratch_reservations.push_back(reserve_bytes(root, body - writer.scratch_capacity, ResourceKind::Memory));
      writer.scratch_capacity = body;
    }
    if (row.value_count > UINT32_MAX) throw corrupt_data_error("Diff row has more than u32 columns");
    charge_temp_storage(temp_budget, 8 + body);
    if (char* at = writer.stage_body(body)) {
      write_body(row, at);
      writer.commit_staged(body);
    } else {
      writer.scratch.resize(static_cast<size_t>(body));
      write_body(row, writer.scratch.data());
      writer.append(writer.scratch);
    }
    if (side.rows == UINT64_MAX) throw corrupt_data_error("Diff row count overflowed");
    ++side.rows;
  };
  read_row_groups(
      reader, encoder, "record batch schema changed during diff partitioning", cancel,
      [](const EncodedDiffRow&, size_t) {},
      [&](RowGroup& group) {
        digests->compute(group);
        for (size_t i = 0; i < group.size; ++i) spill_row(group.rows[i], *writers[digests->partition_of(i)]);
      });
  for (auto& writer : writers) writer->finish();
  return side;
}

void merge_diff_partition(const std::string& before_path, const std::string& after_path,
                          const Digest32& schema_digest, uint64_t max_record_bytes, uint32_t max_columns,
                          const std::vector<std::string>& names, const ResourceAccount& root,
                          ChunkedReservation& temp_budget, DiffSink& sink, const CancelFlag& cancel,
                          DiffMergeScratch& scratch) {
  const ResourceAccount account = child_account(root, root.limits().max_memory_bytes, 0);
  ChunkedReservation memory(account, ResourceKind::Memory);
  RecordArena arena;
  if (scratch.retained_bytes() > memory_headroom(root)) scratch.release();

  // The before records in file order, each kept as its framing and body: viewed in the held file (read whole
  // while it fits in what the limit has left beside the rest of the scratch), or copied as it is read. Either
  // way what is held is less than the records' charges. The index refuses a repeated key at the record that
  // repeats it.
  std::vector<const char*>& before = scratch.before_records;
  before.clear();
  KeyIndex& index = scratch.index;
  const auto before_key = [&](uint64_t i) { return record_key(before[i]); };
  const uint64_t others = scratch.retained_bytes() - scratch.before_payload.capacity;
  const uint64_t headroom = memory_headroom(root);
  PartitionReader before_reader(before_path, schema_digest, max_record_bytes, max_columns,
                                headroom > others ? headroom - others : 0, &scratch.before_payload);
  if (!before_reader.holds_payload()) scratch.before_payload.release();
  // Room for every record at once instead of doubling there (at 10 M rows a side the page faults of the
  // doubling went from 872 to 31 thousand and the diff from 14.4 to 13.7 s, measured). A record of at least 60
  // bytes in the file gets at most 80 bytes of room (entry 8, flag 1, index slots 64), well within its charge.
  const uint64_t records_bound = before_reader.records_bound();
  if (before_reader.holds_payload() && before_reader.payload_bytes() <= memory_headroom(root) / 4) {
    before.reserve(static_cast<size_t>(records_bound));
    index.clear(records_bound);
  } else {
    index.clear(0);
  }
  read_in_groups(before_reader, [&](PartitionRecord* records, const uint64_t* hashes, size_t n) {
    for (size_t i = 0; i < n; ++i) index.prefetch(hashes[i]);
    for (size_t i = 0; i < n; ++i) {
      const PartitionRecord& record = records[i];
      charge_diff_memory(memory, kBeforeRecordOverhead + record.key.size() + record.display.size() +
                                     kValueOverhead * uint64_t{record.value_count} + record.present_value_bytes);
      // A held record's framing is the 8 bytes before its body; a streamed one is copied with its length.
      const char* framing = record.body.data() - 8;
      if (!before_reader.holds_payload()) {
        char* copy = arena.allocate(8 + record.body.size());
        const uint64_t length = record.body.size();
        std::memcpy(copy, &length, 8);
        std::memcpy(copy + 8, record.body.data(), record.body.size());
        framing = copy;
      }
      before.push_back(framing);
      if (index.insert_unique(before.size() - 1, record.key, hashes[i], before_key) != KeyIndex::kNone) {
        throw EngineError::duplicate_key(std::string(record.display));
      }
    }
  });

  // The after keys seen: a matched before entry, or an added key kept in `added`. The after file is held as
  // well while it fits (its keys' charges beside it), so that it is read once and looked up a group at a time.
  std::vector<uint8_t>& matched = scratch.matched;
  matched.assign(before.size(), 0);
  RecordArena added_arena;
  std::vector<std::string_view> added_keys;
  KeyIndex added;
  const auto added_key = [&](uint64_t i) { return added_keys[i]; };
  {
    const uint64_t slack = scratch.before_payload.capacity - before_reader.held_bytes();
    const uint64_t left = memory_headroom(root);
    PartitionReader reader(after_path, schema_digest, max_record_bytes, max_columns,
                           left > slack ? (left - slack) / 3 : 0, &scratch.after_payload);
    if (!reader.holds_payload()) scratch.after_payload.release();
    read_in_groups(reader, [&](PartitionRecord* records, const uint64_t* hashes, size_t n) {
      // The slots, then the before records they name, are asked for ahead of the lookups.
      for (size_t i = 0; i < n; ++i) index.prefetch(hashes[i]);
      uint64_t candidates[kMergeGroup];
      for (size_t i = 0; i < n; ++i) {
        candidates[i] = index.first_candidate(hashes[i]);
        if (candidates[i] != KeyIndex::kNone) __builtin_prefetch(&before[candidates[i]]);
      }
      for (size_t i = 0; i < n; ++i) {
        if (candidates[i] == KeyIndex::kNone) continue;
        __builtin_prefetch(before[candidates[i]]);
        __builtin_prefetch(before[candidates[i]] + 64);
      }
      for (size_t i = 0; i < n; ++i) {
        const PartitionRecord& record = records[i];
        charge_diff_memory(memory, kAfterKeyOverhead + record.key.size());
        const uint64_t hash = hashes[i];
        const uint64_t found =
            candidates[i] == KeyIndex::kNone ? KeyIndex::kNone : index.find(record.key, hash, before_key);
        if (found == KeyIndex::kNone) {
          if (added.find(record.key, hash, added_key) != KeyIndex::kNone) {
            throw EngineError::duplicate_key(std::string(record.display));
          }
          char* copy = added_arena.allocate(record.key.size());
          std::memcpy(copy, record.key.data(), record.key.size());
          added_keys.emplace_back(copy, record.key.size());
          added.insert(added_keys.size() - 1, hash);
          sink.emit_added(std::string(record.display), temp_budget);
          continue;
        }
        if (matched[found] != 0) throw EngineError::duplicate_key(std::string(record.display));
        matched[found] = 1;
        const RecordFields kept(before[found]);
        if (std::memcmp(kept.digest, record.digest.data(), 32) == 0) continue;
        std::vector<std::string> columns;
        if (sink.column_names_visible()) {
          columns = changed_column_names(kept.values, kept.value_count, record.values, record.value_count, names);
        }
        sink.emit_changed(std::string(record.display), std::move(columns), temp_budget);
      }
    });
  }
  // Only the records no after record met are walked, in ascending key order.
  std::vector<const char*> removed;
  for (uint64_t i = 0; i < before.size(); ++i) {
    if (matched[i] == 0) removed.push_back(before[i]);
  }
  const KeyOrder order = order_by_key(removed.size(), [&](uint64_t i) { return record_key(removed[i]); });
  for (uint64_t i : order.order) {
    cancel.throw_if_set();
    sink.emit_removed(std::string(RecordFields(removed[i]).display), temp_budget);
  }
}

}  // namespace qv
