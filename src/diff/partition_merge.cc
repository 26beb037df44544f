#include "diff/partition_merge.h"

#include <cstring>
#include <memory>

#include "base/byte_order.h"
#include "base/prefetch.h"
#include "diff/diff_row.h"

namespace qv {
namespace {

// The charges of the merge's memory budget.
constexpr uint64_t kBeforeRecordOverhead = 192;
constexpr uint64_t kValueOverhead = 24;
constexpr uint64_t kAfterKeyOverhead = 64;

// Records are read and looked up this many at a time, so that the index slots and records a group needs are
// fetched together instead of one after the other: at 10 M rows a side, groups of 1, 8, 16 and 32 took 13.0,
// 11.2, 11.5 and 11.4 s (measured).
constexpr size_t kMergeGroup = 16;
static_assert(kMergeGroup <= kMatchGroupMax);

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

// Reads the file to its end in groups of records with their key hashes, handing each to on_group(records,
// hashes, n). A streamed file's records view a buffer the next read reuses, so they go one at a time. A read
// error first lets the records before it be handled, so that their errors come first.
template <class Core, class OnGroup>
void read_in_groups(PartitionReader& reader, const Core& core, OnGroup&& on_group) {
  PartitionRecord records[kMergeGroup];
  uint64_t hashes[kMergeGroup];
  const size_t group = reader.holds_payload() ? kMergeGroup : 1;
  for (bool more = true; more;) {
    size_t n = 0;
    try {
      while (n < group && (more = reader.next(records[n]))) {
        hashes[n] = core.hash(records[n].key);
        ++n;
      }
    } catch (...) {
      on_group(records, hashes, n);
      throw;
    }
    on_group(records, hashes, n);
  }
}

// A copy of `bytes` in the arena after their u64 length.
const char* copy_framed(RecordArena& arena, std::string_view bytes) {
  char* copy = arena.allocate(8 + bytes.size());
  const uint64_t length = bytes.size();
  std::memcpy(copy, &length, 8);
  if (!bytes.empty()) std::memcpy(copy + 8, bytes.data(), bytes.size());
  return copy;
}

}  // namespace

std::string_view FramedRecords::before_key(const char* framing) {
  return std::string_view(framing + 16, static_cast<size_t>(load_u64(framing + 8)));
}

std::string_view FramedRecords::added_key(const char* copy) {
  return std::string_view(copy + 8, static_cast<size_t>(load_u64(copy)));
}

void FramedRecords::prefetch(const char* framing) {
  prefetch_line(framing);
  prefetch_line(framing + 64);
}

// What one merge holds: its memory budget, the arena of what it copies, and the `before` reader, whose held
// payload the kept records view until the merge ends.
struct PartitionMerge::Partition {
  explicit Partition(const ResourceAccount& root)
      : account(child_account(root, root.limits().max_memory_bytes, 0)), memory(account, ResourceKind::Memory) {}
  ResourceAccount account;
  ChunkedReservation memory;
  RecordArena arena;
  std::unique_ptr<PartitionReader> before;
};

void PartitionMerge::release_retained() {
  before_payload_.release();
  after_payload_.release();
  core_.release();
}

void PartitionMerge::merge(const std::string& before_path, const std::string& after_path) {
  const ResourceAccount& root = *context_.root;
  Partition partition(root);
  if (retained_bytes() > memory_headroom(root)) release_retained();
  load_before(partition, before_path);
  match_after(partition, after_path);
  core_.release_added();  // it names keys in this partition's arena
  core_.emit_removed(*context_.cancel, [&](const char* framing) {
    context_.sink->emit_removed(std::string(RecordFields(framing).display), *context_.temp_budget);
  });
}

void PartitionMerge::load_before(Partition& partition, const std::string& path) {
  // The before records, each kept as its framing and body: viewed in the held file (read whole while it fits in
  // what the limit has left beside the rest of what is retained), or copied as it is read. Either way what is
  // held is less than the records' charges.
  const ResourceAccount& root = *context_.root;
  const uint64_t others = retained_bytes() - before_payload_.capacity;
  const uint64_t headroom = memory_headroom(root);
  partition.before = std::make_unique<PartitionReader>(path, context_.schema_digest, context_.max_record_bytes,
                                                       context_.max_columns, headroom > others ? headroom - others : 0,
                                                       &before_payload_);
  PartitionReader& reader = *partition.before;
  if (!reader.holds_payload()) before_payload_.release();
  // Room for every record at once instead of doubling there (at 10 M rows a side the page faults of the
  // doubling went from 872 to 31 thousand and the diff from 14.4 to 13.7 s, measured). A record of at least 60
  // bytes in the file gets at most 64 bytes of index slots, well within its charge.
  const bool held_small = reader.holds_payload() && reader.payload_bytes() <= memory_headroom(root) / 4;
  core_.clear(held_small ? reader.records_bound() : 0);
  read_in_groups(reader, core_, [&](PartitionRecord* records, const uint64_t* hashes, size_t n) {
    core_.load(n, hashes, [&](size_t i) {
      const PartitionRecord& record = records[i];
      charge_diff_memory(partition.memory, kBeforeRecordOverhead + record.key.size() + record.display.size() +
                                               kValueOverhead * uint64_t{record.value_count} +
                                               record.present_value_bytes);
      // A held record's framing is the 8 bytes before its body; a streamed one is copied with its length.
      const char* framing =
          reader.holds_payload() ? record.body.data() - 8 : copy_framed(partition.arena, record.body);
      return KeptRow{framing, record.key, record.display};
    });
  });
}

void PartitionMerge::match_after(Partition& partition, const std::string& path) {
  // The after file is held as well while it fits (its keys' charges beside it), so that it is read once and
  // looked up a group at a time.
  const uint64_t slack = before_payload_.capacity - partition.before->held_bytes();
  const uint64_t left = memory_headroom(*context_.root);
  PartitionReader reader(path, context_.schema_digest, context_.max_record_bytes, context_.max_columns,
                         left > slack ? (left - slack) / 3 : 0, &after_payload_);
  if (!reader.holds_payload()) after_payload_.release();
  DiffSink& sink = *context_.sink;
  ChunkedReservation& temp_budget = *context_.temp_budget;
  read_in_groups(reader, core_, [&](PartitionRecord* records, const uint64_t* hashes, size_t n) {
    core_.match(
        n, hashes,
        [&](size_t i) {
          charge_diff_memory(partition.memory, kAfterKeyOverhead + records[i].key.size());
          return ArrivingRow{records[i].key, records[i].display};
        },
        [&](size_t i, const char* framing) {
          const PartitionRecord& record = records[i];
          const RecordFields kept(framing);
          if (std::memcmp(kept.digest, record.digest.data(), 32) == 0) return;
          std::vector<std::string> columns;
          if (sink.column_names_visible()) {
            columns =
                changed_column_names(kept.values, kept.value_count, record.values, record.value_count, *context_.names);
          }
          sink.emit_changed(std::string(record.display), std::move(columns), temp_budget);
        },
        [&](size_t i) {
          const char* copy = copy_framed(partition.arena, records[i].key);
          sink.emit_added(std::string(records[i].display), temp_budget);
          return copy;
        });
  });
}

}  // namespace qv
