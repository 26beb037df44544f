#include "hash/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "hash/blake3_backend.h"

namespace qv {

using namespace blake3;

namespace {

// Whole chunks hashed in one go (256 KiB of input); their subtrees are reduced before they join the stack, so
// most parents are hashed many at a time too. The scratch takes 14 KiB of stack.
constexpr size_t kMaxBatchChunks = 256;

std::array<uint32_t, 8> words_of(const Digest32& key) {
  std::array<uint32_t, 8> words;
  for (size_t i = 0; i < 8; ++i) words[i] = load_le32(key.data() + 4 * i);
  return words;
}

void store_cv(uint8_t out[32], const uint32_t cv[8]) {
  for (int i = 0; i < 8; ++i) store_le32(out + 4 * i, cv[i]);
}

}  // namespace

// The inputs of the compression that yields a node's chaining value or, with the root flag, the output.
struct Blake3Hasher::Output {
  uint32_t cv[8];
  uint8_t block[kBlockLen];
  uint8_t block_len;
  uint64_t counter;
  uint8_t flags;

  void chaining_value(uint8_t out[32]) const {
    uint32_t words[8];
    std::memcpy(words, cv, sizeof words);
    active_backend().compress_in_place(words, block, block_len, counter, flags);
    store_cv(out, words);
  }
};

Blake3Hasher::Blake3Hasher() : mode_flags_(0) {
  std::copy(std::begin(kIv), std::end(kIv), key_.begin());
  reset();
}

Blake3Hasher::Blake3Hasher(const Digest32& key) : key_(words_of(key)), mode_flags_(kKeyedHash) { reset(); }

void Blake3Hasher::reset() {
  chunk_cv_ = key_;
  chunk_counter_ = 0;
  std::memset(block_, 0, sizeof block_);
  block_len_ = 0;
  blocks_compressed_ = 0;
  stack_len_ = 0;
}

// Feeds bytes into the current chunk; the caller keeps them within the chunk's 1024 bytes. A full block stays
// buffered until more bytes arrive, since the last block of the chunk gets the chunk-end flag.
void Blake3Hasher::chunk_update(const uint8_t* data, size_t size) {
  const Backend& backend = active_backend();
  while (size > 0) {
    if (block_len_ == kBlockLen) {
      uint8_t flags = mode_flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0);
      backend.compress_in_place(chunk_cv_.data(), block_, kBlockLen, chunk_counter_, flags);
      ++blocks_compressed_;
      block_len_ = 0;
      std::memset(block_, 0, sizeof block_);
    }
    // Whole blocks with more input behind them go straight from the input.
    while (block_len_ == 0 && size > kBlockLen) {
      uint8_t flags = mode_flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0);
      backend.compress_in_place(chunk_cv_.data(), data, kBlockLen, chunk_counter_, flags);
      ++blocks_compressed_;
      data += kBlockLen;
      size -= kBlockLen;
    }
    size_t take = std::min(kBlockLen - block_len_, size);
    std::memcpy(block_ + block_len_, data, take);
    block_len_ = static_cast<uint8_t>(block_len_ + take);
    data += take;
    size -= take;
  }
}

Blake3Hasher::Output Blake3Hasher::chunk_output() const {
  Output output;
  std::memcpy(output.cv, chunk_cv_.data(), sizeof output.cv);
  std::memcpy(output.block, block_, sizeof output.block);
  output.block_len = block_len_;
  output.counter = chunk_counter_;
  output.flags = mode_flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  return output;
}

// Closes the current (full) chunk, which more input follows, and starts the next one.
void Blake3Hasher::finish_chunk() {
  uint8_t cv[32];
  chunk_output().chaining_value(cv);
  ++chunk_counter_;
  push_subtree(cv, 0);
  chunk_cv_ = key_;
  std::memset(block_, 0, sizeof block_);
  block_len_ = 0;
  blocks_compressed_ = 0;
}

// Adds the chaining value of a complete subtree of 2^level chunks that ends at chunk_counter_ (already advanced
// past it). Merging eagerly is sound because more input always follows a pushed subtree: none of these parents
// can be the root.
void Blake3Hasher::push_subtree(const uint8_t cv[32], unsigned level) {
  uint8_t node[32];
  std::memcpy(node, cv, 32);
  uint64_t total = chunk_counter_ >> level;
  while ((total & 1) == 0) {
    uint8_t block[kBlockLen];
    std::memcpy(block, stack_[--stack_len_], 32);
    std::memcpy(block + 32, node, 32);
    uint32_t words[8];
    std::copy(key_.begin(), key_.end(), words);
    active_backend().compress_in_place(words, block, kBlockLen, 0, mode_flags_ | kParent);
    store_cv(node, words);
    total >>= 1;
  }
  std::memcpy(stack_[stack_len_++], node, 32);
}

// Hashes whole chunks straight from the input, at a chunk boundary, with more input after them. The chunks of a
// batch are hashed together whatever the chunk counter; only then are their chaining values cut into subtrees
// aligned on the counter, as the tree's shape requires, and each subtree is reduced to one value.
void Blake3Hasher::hash_whole_chunks(const uint8_t* data, size_t chunk_count) {
  const Backend& backend = active_backend();
  uint8_t chunk_cvs[kMaxBatchChunks * 32];
  uint8_t scratch[kMaxBatchChunks / 2 * 32];
  const uint8_t* inputs[kMaxBatchChunks];
  while (chunk_count > 0) {
    size_t batch = std::min(chunk_count, kMaxBatchChunks);
    for (size_t i = 0; i < batch; ++i) inputs[i] = data + i * kChunkLen;
    backend.hash_many(inputs, batch, kChunkLen / kBlockLen, key_.data(), chunk_counter_, true, mode_flags_,
                      kChunkStart, kChunkEnd, chunk_cvs);
    for (size_t offset = 0; offset < batch;) {
      size_t n = std::bit_floor(batch - offset);
      while ((chunk_counter_ & (n - 1)) != 0) n >>= 1;
      // A level at a time, each pair of adjacent values being one parent block; the levels alternate between
      // the scratch and the subtree's own (already consumed) values.
      uint8_t* from = chunk_cvs + 32 * offset;
      uint8_t* to = scratch;
      unsigned level = 0;
      for (size_t width = n; width > 1; width /= 2, ++level) {
        for (size_t i = 0; i < width / 2; ++i) inputs[i] = from + 64 * i;
        backend.hash_many(inputs, width / 2, 1, key_.data(), 0, false, mode_flags_ | kParent, 0, 0, to);
        std::swap(from, to);
      }
      chunk_counter_ += n;
      push_subtree(from, level);
      offset += n;
    }
    data += batch * kChunkLen;
    chunk_count -= batch;
  }
}

void Blake3Hasher::update(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (chunk_len() == kChunkLen) finish_chunk();
    if (chunk_len() == 0 && size > kChunkLen) {
      // Keep at least one byte back: the last chunk of the input must stay in the chunk state.
      size_t whole = (size - 1) / kChunkLen;
      hash_whole_chunks(bytes, whole);
      bytes += whole * kChunkLen;
      size -= whole * kChunkLen;
      continue;
    }
    size_t take = std::min(kChunkLen - chunk_len(), size);
    chunk_update(bytes, take);
    bytes += take;
    size -= take;
  }
}

void Blake3Hasher::update_before_more(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (chunk_len() == kChunkLen) finish_chunk();
    if (chunk_len() == 0 && size >= kChunkLen) {
      const size_t whole = size / kChunkLen;
      hash_whole_chunks(bytes, whole);
      bytes += whole * kChunkLen;
      size -= whole * kChunkLen;
      continue;
    }
    const size_t take = std::min(kChunkLen - chunk_len(), size);
    chunk_update(bytes, take);
    bytes += take;
    size -= take;
  }
}

// The root node: the current chunk itself when it is the only one, otherwise the parent chain from the current
// chunk up through the stack.
Blake3Hasher::Output Blake3Hasher::root_output() const {
  Output output = chunk_output();
  for (size_t i = stack_len_; i > 0; --i) {
    uint8_t right[32];
    output.chaining_value(right);
    std::copy(key_.begin(), key_.end(), output.cv);
    std::memcpy(output.block, stack_[i - 1], 32);
    std::memcpy(output.block + 32, right, 32);
    output.block_len = kBlockLen;
    output.counter = 0;
    output.flags = mode_flags_ | kParent;
  }
  return output;
}

Digest32 Blake3Hasher::finalize() const {
  Digest32 digest;
  finalize_xof(digest.data(), digest.size());
  return digest;
}

void Blake3Hasher::finalize_xof(uint8_t* out, size_t size) const {
  Output root = root_output();
  const Backend& backend = active_backend();
  uint8_t block[64];
  for (uint64_t counter = 0; size > 0; ++counter) {
    backend.compress_xof(root.cv, root.block, root.block_len, counter, root.flags | kRoot, block);
    size_t take = std::min<size_t>(size, 64);
    std::memcpy(out, block, take);
    out += take;
    size -= take;
  }
}

Digest32 blake3_digest(std::string_view data) {
  Blake3Hasher hasher;
  hasher.update(data);
  return hasher.finalize();
}

Digest32 blake3_keyed_digest(const Digest32& key, std::string_view data) {
  Blake3Hasher hasher(key);
  hasher.update(data);
  return hasher.finalize();
}

}  // namespace qv
