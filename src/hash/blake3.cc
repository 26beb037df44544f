#include "hash/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "hash/blake3_backend.h"

namespace qv {

using namespace blake3;

namespace {

// Whole chunks hashed in one go (256 KiB of input); their subtrees are reduced side by side before they join the
// stack, so most parents are hashed many at a time too. The scratch takes 14 KiB of stack.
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
  push_subtree(cv, chunk_counter_);
  ++chunk_counter_;
  chunk_cv_ = key_;
  std::memset(block_, 0, sizeof block_);
  block_len_ = 0;
  blocks_compressed_ = 0;
}

// Merges the stack's top entries until it holds one complete subtree per set bit of `chunks` (the chunks to the
// left of what comes next). Each merged parent has input to its right, so none of them is the root.
void Blake3Hasher::merge_stack(uint64_t chunks) {
  const size_t keep = static_cast<size_t>(std::popcount(chunks));
  while (stack_len_ > keep) {
    uint8_t block[kBlockLen];
    std::memcpy(block, stack_[stack_len_ - 2], 32);
    std::memcpy(block + 32, stack_[stack_len_ - 1], 32);
    uint32_t words[8];
    std::copy(key_.begin(), key_.end(), words);
    active_backend().compress_in_place(words, block, kBlockLen, 0, mode_flags_ | kParent);
    --stack_len_;
    store_cv(stack_[stack_len_ - 1], words);
  }
}

// Adds the chaining value of a complete subtree whose first chunk is `start` (aligned on its size). Merging is
// lazy: the entries to its left are merged only now that this subtree follows them, and this one waits until
// something follows it, since the last subtree's parent may be the root.
void Blake3Hasher::push_subtree(const uint8_t cv[32], uint64_t start) {
  merge_stack(start);
  std::memcpy(stack_[stack_len_++], cv, 32);
}

// Hashes whole chunks straight from the input, at a chunk boundary. The chunks of a batch are hashed together
// whatever the chunk counter; only then are their chaining values cut into subtrees aligned on the counter, as the
// tree's shape requires, and the subtrees are reduced side by side, one level at a time, so that the parents of
// all of them go to the wide backend together. When nothing follows (`last`) and the input began at chunk 0, the
// final subtree's top is the root: it is left as its two halves for finalize.
void Blake3Hasher::hash_whole_chunks(const uint8_t* data, size_t chunk_count, bool last) {
  const Backend& backend = active_backend();
  struct Subtree {
    size_t offset;   // of its first value in chunk_cvs
    size_t chunks;   // a power of two
    size_t width;    // values left at the current level
    uint64_t start;  // first chunk
  };
  // Distinct powers of two rising to an aligned boundary, then falling: at most 17 for 256 chunks.
  constexpr size_t kMaxSubtrees = 18;
  uint8_t chunk_cvs[kMaxBatchChunks * 32];
  uint8_t parents[kMaxBatchChunks / 2 * 32];
  const uint8_t* inputs[kMaxBatchChunks];
  Subtree subtrees[kMaxSubtrees];
  while (chunk_count > 0) {
    const size_t batch = std::min(chunk_count, kMaxBatchChunks);
    const bool ends_input = last && batch == chunk_count;
    for (size_t i = 0; i < batch; ++i) inputs[i] = data + i * kChunkLen;
    backend.hash_many(inputs, batch, kChunkLen / kBlockLen, key_.data(), chunk_counter_, true, mode_flags_,
                      kChunkStart, kChunkEnd, chunk_cvs);
    size_t subtree_count = 0;
    for (size_t offset = 0; offset < batch;) {
      size_t n = std::bit_floor(batch - offset);
      const uint64_t start = chunk_counter_ + offset;
      while ((start & (n - 1)) != 0) n >>= 1;
      subtrees[subtree_count++] = {offset, n, n, start};
      offset += n;
    }
    // The root's two children: the last subtree stops one level short.
    const size_t final_floor = ends_input && subtrees[subtree_count - 1].start == 0 ? 2 : 1;
    for (;;) {
      size_t pairs = 0;
      for (size_t s = 0; s < subtree_count; ++s) {
        const Subtree& t = subtrees[s];
        if (t.width <= (s + 1 == subtree_count ? final_floor : 1)) continue;
        for (size_t i = 0; i < t.width / 2; ++i) inputs[pairs++] = chunk_cvs + 32 * (t.offset + 2 * i);
      }
      if (pairs == 0) break;
      backend.hash_many(inputs, pairs, 1, key_.data(), 0, false, mode_flags_ | kParent, 0, 0, parents);
      const uint8_t* next = parents;
      for (size_t s = 0; s < subtree_count; ++s) {
        Subtree& t = subtrees[s];
        if (t.width <= (s + 1 == subtree_count ? final_floor : 1)) continue;
        t.width /= 2;
        std::memcpy(chunk_cvs + 32 * t.offset, next, 32 * t.width);
        next += 32 * t.width;
      }
    }
    for (size_t s = 0; s < subtree_count; ++s) {
      const Subtree& t = subtrees[s];
      for (size_t i = 0; i < t.width; ++i) {
        push_subtree(chunk_cvs + 32 * (t.offset + i), t.start + i * (t.chunks / t.width));
      }
    }
    chunk_counter_ += batch;
    data += batch * kChunkLen;
    chunk_count -= batch;
  }
}

void Blake3Hasher::update(const void* data, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (chunk_len() == kChunkLen) finish_chunk();
    if (chunk_len() == 0) {
      const size_t whole = size / kChunkLen;
      // A lone first chunk that ends the input may be the root: it stays in the chunk state.
      if (whole > 0 && !(chunk_counter_ == 0 && size == kChunkLen)) {
        hash_whole_chunks(bytes, whole, size == whole * kChunkLen);
        bytes += whole * kChunkLen;
        size -= whole * kChunkLen;
        continue;
      }
      // The chunk state's output is the right edge of the tree from here on.
      merge_stack(chunk_counter_);
    }
    const size_t take = std::min(kChunkLen - chunk_len(), size);
    chunk_update(bytes, take);
    bytes += take;
    size -= take;
  }
}

// The root node. With bytes in the chunk state, the parent chain from that chunk up through the stack (which then
// holds one entry per set bit of the chunk counter); the chunk itself when it is the only one. With an empty chunk
// state after whole chunks, the chain starts at the parent of the stack's top two entries.
Blake3Hasher::Output Blake3Hasher::root_output() const {
  size_t next = stack_len_;
  Output output;
  if (chunk_len() > 0 || stack_len_ < 2) {
    output = chunk_output();
  } else {
    parent_output(stack_[next - 2], stack_[next - 1], output);
    next -= 2;
  }
  for (; next > 0; --next) {
    uint8_t right[32];
    output.chaining_value(right);
    parent_output(stack_[next - 1], right, output);
  }
  return output;
}

void Blake3Hasher::parent_output(const uint8_t left[32], const uint8_t right[32], Output& output) const {
  std::copy(key_.begin(), key_.end(), output.cv);
  std::memcpy(output.block, left, 32);
  std::memcpy(output.block + 32, right, 32);
  output.block_len = kBlockLen;
  output.counter = 0;
  output.flags = mode_flags_ | kParent;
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
