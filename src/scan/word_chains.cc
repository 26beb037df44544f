#include "scan/word_chains.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/prefetch.h"

namespace qv {
namespace {

using value_sets::Charges;

//! A chain is first compacted once it holds 32 chunks of words. 10 M values drawn from pools of 300,000 and
//! 1 M took 24.1 and 27.5 ns a value with 1016, 18.7 and 24.1 with 4064, 19.3 and 23.0 with 8128; 10 M
//! distinct values 23.7, 24.3 and 25.4 (add_block, then count; fastest of 7): a chain compacted while it holds
//! few words finds few duplicates for the pass.
constexpr uint64_t kFirstCompaction = 4064;
//! A chain whose compactions found mostly new words waits up to (1 + this) times its distinct words for the
//! next, which bounds the duplicates it holds meanwhile to 16 times its distinct words.
constexpr uint8_t kMostPatience = 16;
//! Out of arena, the chains are all compacted only when at least 1/kLeastUnchecked of their words came since
//! their last compaction; else they freeze. The code column of bench_profile.py alone under 64 MiB (6.3 M
//! distinct of 10 M, past the sets' budget) took 0.86 s of CPU with 2, 0.88 s with 4, 0.94 s with 8, 1.00 s
//! with 16 and 2.1 s compacting at every refusal, which then freed a few chunks for a pass over every word.
constexpr uint64_t kLeastUnchecked = 4;
//! The arena starts at a chunk for each chain (256 KiB) and doubles, so that it is remapped a few times only; a
//! refused doubling narrows, down to 16 chunks, so that a set takes what is left of its budget.
constexpr uint64_t kFirstArenaChunks = 256;
constexpr uint64_t kLeastArenaStep = 16;
//! The scratch block starts at the table of a first compaction (128 KiB) and doubles with the longest chain.
constexpr uint64_t kFirstScratchSlots = 16384;

}  // namespace

uint64_t WordChains::table_slots(uint64_t words) const {
  if (dense_) return std::max<uint64_t>(16, std::bit_ceil(words + words / 3 + 1));
  // At most three eighths full: a probe of a fuller table more often runs past its first slot, and the branch
  // that ends it is then mispredicted. Compacting chains of 4,000 to 78,000 distinct random words took 8.9 to
  // 10.7 ns a word at most three quarters full, 6.4 to 7.7 at three eighths, 6.0 to 7.1 at three sixteenths
  // (fastest of 5).
  return std::max<uint64_t>(16, std::bit_ceil(words + words * 5 / 3 + 1));
}

bool WordChains::start(Charges& charges) {
  Reservation reservation;
  if (!charges.charge(kPartitions * sizeof(Chain), reservation)) return false;
  if (!grow_scratch(kFirstScratchSlots, charges)) {
    charges.uncharge(reservation);
    return false;
  }
  chains_.assign(kPartitions, Chain{});
  for (Chain& chain : chains_) schedule(chain);
  chains_reservation_ = std::move(reservation);
  started_ = true;
  frozen_ = false;
  return true;
}

bool WordChains::grow_scratch(uint64_t slots, Charges& charges) {
  Reservation reservation;
  if (!charges.charge(slots * sizeof(WordSlot), reservation)) return false;
  scratch_.release();
  scratch_.reserve(slots);
  charges.uncharge(scratch_reservation_);
  scratch_reservation_ = std::move(reservation);
  set_scratch_words();
  return true;
}

void WordChains::set_scratch_words() {
  // The longest chain whose table (table_slots) the block holds.
  const uint64_t slots = scratch_.capacity();
  scratch_words_ = dense_ ? 3 * slots / 4 - 1 : 3 * slots / 8 - 1;
  for (Chain& chain : chains_) schedule(chain);
}

bool WordChains::grow_arena(Charges& charges) {
  const uint64_t chunks = arena_.capacity() / kChunkWords;
  for (uint64_t step = std::max(chunks, kFirstArenaChunks); step >= kLeastArenaStep; step /= 2) {
    Reservation reservation;
    if (!charges.charge(step * kChunkWords * sizeof(uint64_t), reservation)) continue;
    const uint64_t* before = arena_.data();
    arena_.reserve((chunks + step) * kChunkWords);
    // The arena may have moved: the chains' last chunks with it.
    for (Chain& chain : chains_) {
      if (chain.at == nullptr) continue;
      chain.at = arena_.data() + (chain.at - before);
      chain.end = arena_.data() + (chain.end - before);
    }
    arena_steps_.push_back(std::move(reservation));
    step_ends_.push_back(chunks + step);
    return true;
  }
  return false;
}

void WordChains::free_chunk(uint32_t number) {
  set_header(chunk(number), free_, 0);
  free_ = number;
}

bool WordChains::add_chunk(Chain& chain, Charges& charges) {
  uint32_t number = free_;
  if (number != 0) {
    free_ = next_of(chunk(number));
  } else {
    if (arena_.size() == arena_.capacity() && !grow_arena(charges)) return false;
    arena_.extend_within_capacity(kChunkWords);
    number = static_cast<uint32_t>(arena_.size() / kChunkWords);
  }
  set_header(chunk(number), 0, 0);
  if (chain.tail == 0) {
    chain.head = number;
  } else {
    set_header(chunk(chain.tail), number, kChunkValues);
  }
  chain.tail = number;
  chain.at = chunk(number) + 1;
  chain.end = chunk(number) + kChunkWords;
  // The last chunks of all chains are written a word at a time in turn: without asking for their lines ahead,
  // each line's first word would wait for memory.
  for (size_t word = 0; word < kChunkWords; word += 8) prefetch_line<true>(chunk(number) + word);
  return true;
}

void WordChains::schedule(Chain& chain) {
  chain.compact_at = std::max<uint64_t>(kFirstCompaction, chain.unique * (1 + chain.patience));
  chain.room = std::min(chain.compact_at, scratch_words_);
}

bool WordChains::append_slowly(Chain& chain, uint64_t key, Charges& charges, const HashSeed& seed) {
  if (chain.gone || frozen_) return false;
  if (chain.words >= chain.compact_at) compact(chain, seed);
  // A chain never holds more words than the scratch block compacts. Refused a larger block, the tables get
  // denser: slower, but twice the chain in the same block.
  if (chain.words >= scratch_words_ && !grow_scratch(2 * scratch_.capacity(), charges)) {
    if (!dense_) {
      dense_ = true;
      set_scratch_words();
    }
    compact(chain, seed);
    if (chain.words >= scratch_words_) {
      frozen_ = true;
      return false;
    }
  }
  // Out of arena: the duplicates of every chain make room first (this chain's last chunk may then have some).
  if (chain.at == chain.end && !add_chunk(chain, charges)) {
    const bool freed = compact_all(seed);
    if (chain.at == chain.end && !(freed && add_chunk(chain, charges))) {
      frozen_ = true;
      return false;
    }
  }
  *chain.at++ = key;
  ++chain.words;
  return true;
}

bool WordChains::compact_all(const HashSeed& seed) {
  uint64_t words = 0, unchecked = 0;
  for (const Chain& chain : chains_) {
    words += chain.words;
    unchecked += chain.words - chain.unique;
  }
  // A pass over every word, worth it only when enough of them came since their chains' last compaction.
  if (unchecked * kLeastUnchecked < words) return false;
  for (Chain& chain : chains_) compact(chain, seed);
  return free_ != 0;
}

void WordChains::compact(Chain& chain, const HashSeed& seed) {
  if (chain.words == chain.unique) return schedule(chain);
  const uint64_t before = chain.words, known = chain.unique;
  OpenTable<WordSlot> table;
  table.lend(scratch_.data(), table_slots(chain.words));
  set_header(chunk(chain.tail), 0, tail_count(chain));
  // The first of each word is written back over the chain, never ahead of what was read.
  uint32_t at = chain.head;
  uint32_t at_count = 0;
  uint64_t written = 0;
  uint64_t keys[kChunkValues], hashes[kChunkValues];
  for (uint32_t number = chain.head; number != 0;) {
    const uint64_t* from = chunk(number);
    const uint32_t next = next_of(from), count = count_of(from);
    // The chunks of a chain lie anywhere in the arena: the next one is asked for while this one is worked.
    if (next != 0) prefetch_line(chunk(next));
    std::memcpy(keys, from + 1, count * sizeof(uint64_t));
    for (uint32_t k = 0; k < count; ++k) hashes[k] = hash_word(keys[k], seed);
    visit_prefetched(
        count, [&](size_t k) { return hashes[k]; }, [&](uint64_t) -> const OpenTable<WordSlot>& { return table; },
        [&](size_t k) {
          const uint64_t key = keys[k];
          const auto probe = table.find(hashes[k], [key](const WordSlot& slot) { return slot.word == key; });
          if (probe.found) return;
          table.put(probe.slot, WordSlot{key});
          if (at_count == kChunkValues) {
            at = next_of(chunk(at));
            at_count = 0;
          }
          chunk(at)[1 + at_count++] = key;
          ++written;
        });
    number = next;
  }
  for (uint32_t number = next_of(chunk(at)); number != 0;) {
    const uint32_t next = next_of(chunk(number));
    free_chunk(number);
    number = next;
  }
  set_header(chunk(at), 0, 0);
  chain.tail = at;
  chain.at = chunk(at) + 1 + at_count;
  chain.end = chunk(at) + kChunkWords;
  chain.words = chain.unique = written;
  // Mostly new words: the next compaction would find few duplicates either, so it waits longer.
  const uint64_t found = written - known, offered = before - known;
  chain.patience = 4 * found >= 3 * offered ? std::min<uint8_t>(2 * chain.patience, kMostPatience) : 1;
  schedule(chain);
}

std::vector<uint16_t> WordChains::longest_chains(size_t partitions) const {
  std::vector<uint16_t> indices;
  for (size_t i = 0; i < chains_.size(); ++i) {
    if (!chains_[i].gone) indices.push_back(static_cast<uint16_t>(i));
  }
  const size_t chosen = std::min(partitions, indices.size());
  std::partial_sort(indices.begin(), indices.begin() + chosen, indices.end(),
                    [&](uint16_t a, uint16_t b) { return chains_[a].words > chains_[b].words; });
  indices.resize(chosen);
  return indices;
}

void WordChains::take_as_distinct(bool mostly_new) {
  for (Chain& chain : chains_) {
    chain.unique = chain.words;
    chain.patience = mostly_new ? kMostPatience : 1;
    schedule(chain);
  }
}

uint64_t WordChains::count(const HashSeed& seed) {
  uint64_t total = 0;
  for (Chain& chain : chains_) {
    compact(chain, seed);
    total += chain.unique;
  }
  return total;
}

void WordChains::release(Charges& charges) noexcept {
  arena_.release();
  for (Reservation& step : arena_steps_) charges.uncharge(step);
  arena_steps_.clear();
  step_ends_.clear();
  scratch_.release();
  charges.uncharge(scratch_reservation_);
  charges.uncharge(chains_reservation_);
  chains_.clear();
  free_ = 0;
  scratch_words_ = 0;
  dense_ = false;
  started_ = false;
  frozen_ = true;
}

}  // namespace qv
