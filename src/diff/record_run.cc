/*
 * Keeps records in memory blocks and moves them to a file when the account needs the memory back.
 * An append that finds no room calls add_block, whose reservation may lead to release_memory on an
 * idle run, even the one appending, and so to spill. An error there is stored in the context and
 * raised by a later reserve or rethrow_failure. RunReader yields the file's blocks before the
 * memory blocks, which is the order of appending.
 */
#include "diff/record_run.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "diff/varint.h"

namespace qv {

SpillContext::SpillContext(const ResourceAccount& root, ChunkedReservation& temp_budget, std::string temp_parent,
                           uint64_t first_block, uint64_t largest_block)
    : root_(root), temp_budget_(temp_budget), temp_parent_(std::move(temp_parent)), first_block_(first_block),
      largest_block_(largest_block) {}

SpillContext::~SpillContext() = default;

Reservation SpillContext::reserve(uint64_t bytes) {
  Reservation reservation;
  try {
    reservation = reserve_bytes(root_, bytes, ResourceKind::Memory);
  } catch (const EngineError&) {
    rethrow_failure();
    throw;
  }
  // Checked after success too: the memory may have been found even though one of the runs asked
  // failed to write.
  rethrow_failure();
  return reservation;
}

const std::string& SpillContext::directory() {
  if (!directory_) directory_.emplace(TempDir::create(temp_parent_));
  return directory_->path();
}

uint64_t SpillContext::releasable_bytes() const {
  uint64_t bytes = 0;
  for (const RecordRun* run : runs_) bytes += run->releasable_bytes();
  return bytes;
}

RecordBlock new_record_block(DiffMemory& memory, uint64_t capacity, uint64_t offset) {
  RecordBlock block;
  // Charged before it is allocated; if the allocation throws, the block's Reservation gives the
  // charge back.
  block.memory = memory.reserve(offset + capacity);
  block.bytes = new_block_bytes(static_cast<size_t>(offset + capacity));
  block.capacity = capacity;
  block.offset = offset;
  return block;
}

RecordRun::RecordRun(SpillContext& context, std::string name, const Digest32& schema_digest)
    : context_(context), name_(std::move(name)), next_block_(context.first_block()) {
  identity_.schema_digest = schema_digest;
  identity_.file_id = context.next_file_id();
  context_.runs_.push_back(this);
  join_arbiter(context.account());
}

RecordRun::~RecordRun() {
  auto& runs = context_.runs_;
  runs.erase(std::remove(runs.begin(), runs.end(), this), runs.end());
}

uint64_t RecordRun::memory_payload_bytes() const {
  uint64_t bytes = 0;
  for (const RecordBlock& block : blocks_) bytes += block.used;
  return bytes;
}

void RecordRun::add_block(uint64_t record_bytes) {
  // A record larger than the next block gets a block of its own size, but growth ignores it: with
  // next_block_ at 4096, a record of 10000 bytes takes 10000 and the following block is 8192, if
  // the largest block allows.
  const uint64_t capacity = std::max(next_block_, record_bytes);
  // The reservation may ask this run to spill, which empties its blocks before the new one is added.
  RecordBlock block = new_record_block(context_, capacity);
  memory_bytes_ += capacity;
  blocks_.push_back(std::move(block));
  // If the reservation made this run spill, next_block_ is back at first_block here, so doubling
  // restarts from there.
  next_block_ = std::min(2 * next_block_, context_.largest_block());
}

void RecordRun::append_parts(std::string_view head, std::string_view tail, uint64_t key_bytes) {
  key_bytes_ += key_bytes;
  char length[kMaxVarintBytes];
  const size_t length_bytes = static_cast<size_t>(put_varint(length, head.size() + tail.size()) - length);
  const uint64_t size = length_bytes + head.size() + tail.size();
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < size) add_block(size);
  // Looked up only now, since add_block can empty blocks_ or move its elements.
  RecordBlock& block = blocks_.back();
  char* at = block.bytes.get() + block.used;
  std::memcpy(at, length, length_bytes);
  at += length_bytes;
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!head.empty()) std::memcpy(at, head.data(), head.size());
  if (!tail.empty()) std::memcpy(at + head.size(), tail.data(), tail.size());
  block.used += size;
  ++block.records;
  ++memory_records_;
}

void RecordRun::spill() {
  if (blocks_.empty()) return;
  std::vector<BlockWrite> writes(blocks_.size());
  uint64_t bytes = 0;
  for (size_t i = 0; i < blocks_.size(); ++i) {
    writes[i].payload = blocks_[i].bytes.get();
    writes[i].size = blocks_[i].used;
    // Block numbers continue from those already in the file: with three blocks there, the memory
    // blocks become 3, 4 and so on.
    seal_block(writes[i], blocks_[i].records, identity_, file_blocks_.size() + i);
    bytes += block_disk_bytes(writes[i].size);
  }
  // The disk space is charged before writing, and the memory blocks are dropped only after
  // append_blocks returns, so a refused charge or failed write leaves the records in memory.
  charge_temp_storage(context_.temp_budget(), bytes);
  const bool create = file_blocks_.empty();
  const std::string path = context_.directory() + "/" + name_;
  append_blocks(path, create, writes.data(), writes.size());
  if (create) context_.count_file();
  for (size_t i = 0; i < blocks_.size(); ++i) {
    const uint64_t size = block_disk_bytes(writes[i].size);
    file_blocks_.push_back(size);
    largest_file_block_ = std::max(largest_file_block_, size);
    file_records_ += blocks_[i].records;
  }
  file_bytes_ += bytes;
  blocks_.clear();
  memory_bytes_ = 0;
  memory_records_ = 0;
  next_block_ = context_.first_block();
  context_.written(path);
}

uint64_t RecordRun::releasable_bytes() const { return busy_ ? 0 : memory_bytes_; }

// A partition is written out whole: its records are one run.
void RecordRun::release_memory(uint64_t) noexcept {
  // A busy run's records are being read, and moving them to the file would change what the reader
  // goes through.
  if (busy_) return;
  try {
    spill();
  } catch (...) {
    context_.fail(std::current_exception());
    // What it held stays until the call ends with that failure; it is not asked again.
    busy_ = true;
  }
}

std::vector<RecordBlock> RecordRun::take_memory_blocks() {
  // Each block carries its Reservation along, so the memory stays charged to whoever now holds it,
  // while this run stops counting it as releasable.
  std::vector<RecordBlock> blocks = std::move(blocks_);
  blocks_.clear();
  memory_bytes_ = 0;
  memory_records_ = 0;
  return blocks;
}

std::unique_ptr<PartitionFileReader> RecordRun::open_file(uint64_t max_record_bytes, RecordCheck check) const {
  if (file_blocks_.empty()) return nullptr;
  return std::make_unique<PartitionFileReader>(context_.directory() + "/" + name_, identity_, file_blocks_,
                                               max_record_bytes, std::move(check));
}

void RecordRun::clear() {
  blocks_.clear();
  memory_bytes_ = 0;
  memory_records_ = 0;
  file_blocks_.clear();
  file_bytes_ = 0;
  file_records_ = 0;
  largest_file_block_ = 0;
  key_bytes_ = 0;
}

RunReader::RunReader(RecordRun& run, DiffMemory& memory, uint64_t max_record_bytes, RecordCheck check)
    : run_(run), memory_(memory) {
  // Set before the file is opened and the blocks are taken, so that no spill in between can move
  // records into the file after its block list was passed on.
  run_.set_busy(true);
  file_ = run_.open_file(max_record_bytes, std::move(check));
  blocks_ = run_.take_memory_blocks();
}

RunReader::~RunReader() { run_.set_busy(false); }

bool RunReader::next(std::string_view& payload) {
  if (file_ && file_->blocks_left() > 0) {
    if (buffer_.capacity < file_->next_block_bytes()) {
      // The old buffer goes before the new one is reserved, and the new one fits the file's
      // largest block. With blocks of 10, 40 and 20 bytes, the first call reserves 40 and the
      // others reuse it.
      buffer_ = RecordBlock();
      buffer_ = new_record_block(memory_, run_.largest_file_block());
    }
    uint64_t records = 0;
    payload = file_->read_block(buffer_.bytes.get(), records);
    return true;
  }
  // With the file read, its buffer is freed. Each memory block is freed one call after it was
  // returned, as the caller may use its payload until then.
  buffer_ = RecordBlock();
  if (next_block_ > 0) blocks_[next_block_ - 1] = RecordBlock();
  if (next_block_ == blocks_.size()) return false;
  payload = blocks_[next_block_++].payload();
  return true;
}

bool RunReader::take(RecordBlock& block) {
  if (file_ && file_->blocks_left() > 0) {
    // The size on disk includes the header, so capacity and offset together equal it, and
    // payload() starts just past the header.
    block = new_record_block(memory_, file_->next_block_bytes() - kBlockHeaderBytes, kBlockHeaderBytes);
    uint64_t records = 0;
    const std::string_view payload = file_->read_block(block.bytes.get(), records);
    block.used = payload.size();
    block.records = records;
    return true;
  }
  if (next_block_ == blocks_.size()) return false;
  // The caller now owns the block and its charge; unlike next(), a later call does not free it.
  block = std::move(blocks_[next_block_++]);
  return true;
}

}  // namespace qv
