#include "distinct/run_set.h"

#include <algorithm>
#include <iterator>

#include "base/checked.h"

namespace qv {

EngineError without_spill_error(const ResourceAccount& account, uint64_t used) {
  return EngineError::resource_limit("exact_state_values_without_spill", 1, used, account.limits().max_memory_bytes);
}

uint64_t ExactRunSet::file_bytes() const {
  uint64_t bytes = 0;
  for (const ExactRun& run : runs_) bytes += run.file_len();
  return bytes;
}

Reservation ExactRunSet::reserve_walk_memory() const { return reserve_merge_memory(runs_, account_); }

ExactWalk ExactRunSet::walk(const ExactBuffer* buffer, Reservation memory) const {
  return ExactWalk(runs_, buffer, std::move(memory), read_hook_);
}

namespace {

//! A run's payload of the whole byte buffer: every record is its overhead and its value's bytes, which arena_used
//! counts for every entry, shared or not.
uint64_t whole_byte_payload(const ExactBuffer& buffer) {
  uint64_t payload_len = 0;
  if (mul_overflows(buffer.entries(), kByteRecordOverhead, &payload_len) ||
      add_overflows(payload_len, buffer.arena_used(), &payload_len)) {
    throw corrupt_data_error("Exact byte run overflowed u64");
  }
  if (payload_len > UINT64_MAX - kRunHeaderBytes) throw corrupt_data_error("Exact run size overflowed u64");
  return payload_len;
}

}  // namespace

void ExactRunSet::write_run(ExactBuffer& buffer) {
  if (!buffer.bytes()) return write_numeric_run(buffer);
  const std::vector<size_t> ends = buffer.spill_parts();
  if (ends.size() > 1) {
    // Temporary storage that cannot hold the buffer as one run is refused with the figures of that run, before any
    // part is written, whatever part it would have run out at.
    reserve_bytes(account_, whole_byte_payload(buffer) + kRunHeaderBytes, ResourceKind::TempStorage);
  }
  size_t begin = 0;
  for (const size_t end : ends) {
    write_byte_run(buffer, begin, end);
    begin = end;
  }
}

void ExactRunSet::write_numeric_run(ExactBuffer& buffer) {
  const uint64_t count = buffer.entries();
  buffer.sort();
  // Numeric entries sit in memory exactly as the payload is laid out (value, row; little-endian).
  const uint64_t payload_len = count * 16;
  if (payload_len > UINT64_MAX - kRunHeaderBytes) throw corrupt_data_error("Exact run size overflowed u64");
  Blake3Hasher hasher;
  hasher.update(buffer.numeric_data(), payload_len);
  const Digest32 digest = hasher.finalize();
  // Storage is reserved for the whole file before it exists, so a refusal costs no input or output.
  Reservation temp = reserve_bytes(account_, payload_len + kRunHeaderBytes, ResourceKind::TempStorage);
  TempFile file = TempFile::create(*temp_dir_, kRunFilePrefix);
  {
    RunWriter writer(file.fd());
    write_run_header(writer, buffer.kind(), count, payload_len, digest);
    writer.write(buffer.numeric_data(), payload_len);
    writer.flush();
  }
  file.close_handle();
  runs_.push_back(ExactRun{digest, count, payload_len, 8, std::move(file), std::move(temp), buffer.kind()});
}

void ExactRunSet::write_byte_run(ExactBuffer& buffer, size_t begin, size_t end) {
  const bool whole = begin == 0 && end == buffer.entries();
  const uint64_t count = end - begin;
  const uint64_t payload_len = whole ? whole_byte_payload(buffer) : buffer.part_payload(begin, end);
  Reservation temp = reserve_bytes(account_, payload_len + kRunHeaderBytes, ResourceKind::TempStorage);
  TempFile file = TempFile::create(*temp_dir_, kRunFilePrefix);
  uint64_t longest = 0;
  Digest32 digest;
  {
    RunWriter writer(file.fd());
    // The values' bytes lie all over the arena: they are walked once, each record encoded once in the stage,
    // which hashes every block before handing it to the writer; the digest is patched in at the end.
    write_run_header(writer, ExactValueKind::Bytes, count, payload_len, Digest32{});
    RunHashStage stage(writer);
    auto write = [&stage](const uint8_t* head, uint32_t head_len, uint64_t chunk, uint32_t len, uint64_t row) {
      stage.write_split_byte_record(head, head_len, chunk, len, row);
    };
    if (whole) {
      longest = buffer.sort(true);
      buffer.visit_sorted_bytes(write);
    } else {
      longest = buffer.sort_part_visiting(begin, end, write);
    }
    digest = stage.finish();
    writer.flush();
    writer.write_at(kRunDigestOffset, digest.data(), digest.size());
  }
  file.close_handle();
  runs_.push_back(ExactRun{digest, count, payload_len, longest, std::move(file), std::move(temp), ExactValueKind::Bytes});
}

namespace {

//! The first run of the group of equal levels that ends at `last`.
size_t level_group_start(const std::vector<ExactRun>& runs, size_t last) {
  size_t start = last;
  while (start > 0 && runs[start - 1].level == runs[last].level) --start;
  return start;
}

}  // namespace

void ExactRunSet::compact_pass() {
  // Levels never rise from the front of the list to its back: spills come last at level 0, and a merge replaces
  // the newest runs, one level above them and at most as high as the run before them. A pass merges the newest
  // level, or the newest two when the newest is one run, at most its oldest 32 runs. So a store of n spilled runs
  // rewrites each entry about log32(n) times, where merging the front run again and again rewrote it once per 31
  // new runs.
  size_t first = level_group_start(runs_, runs_.size() - 1);
  if (runs_.size() - first < 2) first = level_group_start(runs_, first - 1);
  const size_t end = std::min(runs_.size(), first + kCompactionFanIn);
  std::vector<ExactRun> group(std::make_move_iterator(runs_.begin() + static_cast<ptrdiff_t>(first)),
                              std::make_move_iterator(runs_.begin() + static_cast<ptrdiff_t>(end)));
  runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(first), runs_.begin() + static_cast<ptrdiff_t>(end));
  // From here on a failure drops the group (its files and reservations) with the error.
  if (!temp_dir_) throw without_spill_error(account_, 0);
  if (group.empty()) throw corrupt_data_error("Exact run compaction requires at least one run");
  const ExactValueKind kind = group.front().kind;
  for (const ExactRun& run : group) {
    if (run.kind != kind) throw corrupt_data_error("Exact run compaction mixed incompatible value kinds");
  }
  // The merged run takes the group's place only once every run was read to its end, where its reader compared
  // the digest of what it read.
  ExactRun merged =
      with_run_check(RunCheck::AfterFailure, cancel_, [&] { return std::array{std::span<const ExactRun>(group)}; },
                     [&] { return merge_group(group, kind); });
  if (compactions_ != UINT64_MAX) ++compactions_;
  widest_merge_ = std::max<uint64_t>(widest_merge_, group.size());
  runs_.insert(runs_.begin() + static_cast<ptrdiff_t>(first), std::move(merged));
}

ExactRun ExactRunSet::merge_group(std::span<const ExactRun> group, ExactValueKind kind) {
  uint64_t record_total = 0, payload_total = 0, longest = 0;
  uint32_t level = 0;
  for (const ExactRun& run : group) {
    level = std::max(level, run.level);
    if (add_overflows(record_total, run.record_count, &record_total)) {
      throw corrupt_data_error("Exact compacted run record count overflowed u64");
    }
    if (add_overflows(payload_total, run.payload_len, &payload_total)) {
      throw corrupt_data_error("Exact compacted run payload overflowed u64");
    }
    longest = std::max(longest, run.longest_value_len);
  }
  if (payload_total > UINT64_MAX - kRunHeaderBytes) {
    throw corrupt_data_error("Exact compacted run size overflowed u64");
  }
  Reservation temp = reserve_bytes(account_, payload_total + kRunHeaderBytes, ResourceKind::TempStorage);
  TempFile file;
  Digest32 digest;
  {
    ExactWalk walk = open_exact_walk(group, nullptr, account_, read_hook_);
    file = TempFile::create(*temp_dir_, kRunFilePrefix);
    RunWriter writer(file.fd());
    // The digest is computed on the fly and patched in once the payload is written.
    write_run_header(writer, kind, record_total, payload_total, Digest32{});
    // Each record is encoded once, in the stage, which hashes every block before handing it to the writer. A
    // view's length is a u32, so no value of 2^32 bytes or more can reach the stage.
    RunHashStage stage(writer);
    uint64_t written_records = 0, written_payload = 0;
    auto count = [&](uint64_t size) {
      if (written_records % kCancelIntervalEntries == 0) cancel_.throw_if_set();
      if (add_overflows(written_payload, size, &written_payload)) {
        throw corrupt_data_error("Exact compacted run payload overflowed u64");
      }
      ++written_records;
    };
    if (kind == ExactValueKind::Bytes) {
      walk.for_each_record([&](const ExactRecordView& view, uint32_t) {
        count(kByteRecordOverhead + view.len);
        stage.write_byte_record(view.data, view.len, view.row);
      });
    } else {
      walk.for_each_number(kind, [&](uint64_t bits, uint64_t row) {
        count(16);
        write_fixed_record(stage, bits, row);
      });
    }
    if (written_records != record_total || written_payload != payload_total) {
      throw corrupt_data_error("Exact compacted run length changed during merge");
    }
    digest = stage.finish();
    writer.flush();
    writer.write_at(kRunDigestOffset, digest.data(), digest.size());
    file.close_handle();
  }
  return ExactRun{digest, record_total, payload_total, longest, std::move(file), std::move(temp), kind, level + 1};
}

}  // namespace qv
