// WordChains: the words of a large value set (value_sets.h), kept as one chain of words per partition and
// deduplicated a partition at a time.
//
// A hash set of millions of words is slow to fill: each new word probes a random slot of a table far larger than
// the caches, and nearly every such access also misses the TLB; each doubling writes every word again into fresh
// pages. So once a set outgrows a table that the caches hold, its words are appended instead to the chain of
// their partition (the top bits of their seeded hash), as they come, duplicates and all. A chain is compacted
// when it has grown by about what it held after its last compaction: its words go through a table in a scratch
// block sized to that one chain, which the caches hold, and the first of each word is written back in place over
// the chain, whose chunks past the last one written are freed for reuse. A chain whose compaction found mostly
// new words waits longer for the next, up to 17 times its size; so a column of distinct values is deduplicated
// about once, at the end, and one of repeated values stays within about twice its distinct words.
//
// Only a compacted chain says how many distinct words it holds (count() compacts them all), and a chain cannot
// tell whether it holds a given word: add_block cannot say whether a word it refuses is held already. The chains
// are charged through the set's Charges: their descriptors when they start, the chunk arena as it grows
// (doubling, narrowed to what is granted when a doubling is refused), the scratch block with the longest chain
// (refused, its tables get denser). When the arena cannot grow, every chain is compacted to free chunks if enough
// of their words are unchecked; when that frees none, or the scratch block cannot hold a chain, the chains are
// frozen: they take no word until thawed. A caller that must know which words are held gives partitions up
// (give_up): their words go to the caller, their chunks to the other chains, and their later words are refused;
// so a word refused while the chains are not frozen is never held. Ownership: move-only, with the caller's
// Charges passed to each call that charges or releases. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "base/flat_buffer.h"
#include "base/resource.h"
#include "hashtable/open_table.h"
#include "hashtable/seeded_hash.h"
#include "scan/set_charges.h"

namespace qv {

class WordChains {
 public:
  static constexpr int kPartitionBits = 8;
  static constexpr size_t kPartitions = size_t{1} << kPartitionBits;

  WordChains() = default;
  WordChains(WordChains&&) noexcept = default;
  WordChains& operator=(WordChains&&) noexcept = default;

  bool started() const { return started_; }
  //! Reserves the descriptors and the first scratch block; false (nothing held) when refused.
  bool start(value_sets::Charges& charges);
  //! Appends the words keys[0..n) whose seeded hashes are hashes[0..n), in order, but for 0, which the caller
  //! keeps. Writes the indices of the words it could not take (the chains are frozen) to `missing` and returns
  //! how many there are; some of those may be held already.
  size_t add_block(const uint64_t* keys, const uint64_t* hashes, size_t n, uint32_t* missing,
                   value_sets::Charges& charges, const HashSeed& seed) {
    size_t missed = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t key = keys[i];
      if (key == 0) continue;
      Chain& chain = chains_[hashes[i] >> (64 - kPartitionBits)];
      if (chain.at != chain.end && chain.words < chain.room) {
        *chain.at++ = key;
        ++chain.words;
      } else if (!append_slowly(chain, key, charges, seed)) {
        missing[missed++] = static_cast<uint32_t>(i);
      }
    }
    return missed;
  }
  //! Takes the words appended so far as distinct, as the caller knows them to be; when `mostly_new`, the chains
  //! start as patient as a chain whose compactions found mostly new words.
  void take_as_distinct(bool mostly_new);
  //! Compacts every chain and returns the distinct words held.
  uint64_t count(const HashSeed& seed);
  //! Whether the chains could not grow: then some of the words add_block refused may be held. Else it refused
  //! only the words of partitions given up, none of which is held.
  bool frozen() const { return frozen_; }
  void thaw() { frozen_ = false; }
  //! Gives up the `partitions` longest chains not given up yet: compacts each, calls fn(word) for its words
  //! (distinct), frees its chunks for the other chains, and refuses its partition's words from then on. Then
  //! thaws. Returns whether it gave any up.
  template <class Fn>
  bool give_up(size_t partitions, Fn&& fn, const HashSeed& seed) {
    const std::vector<uint16_t> chosen = longest_chains(partitions);
    for (const uint16_t index : chosen) {
      Chain& chain = chains_[index];
      compact(chain, seed);
      if (chain.tail != 0) set_header(chunk(chain.tail), 0, tail_count(chain));
      for (uint32_t number = chain.head; number != 0;) {
        const uint64_t* at = chunk(number);
        const uint32_t next = next_of(at), count = count_of(at);
        for (uint32_t k = 0; k < count; ++k) fn(at[1 + k]);
        free_chunk(number);
        number = next;
      }
      chain = Chain{};
      chain.gone = true;
    }
    frozen_ = false;
    return !chosen.empty();
  }
  //! Calls fn(word) for every word appended (a word appended twice since its chain was last compacted comes
  //! twice), in no particular order, giving the arena's memory back as it goes; the chains are then released.
  template <class Fn>
  void drain(Fn&& fn, value_sets::Charges& charges) {
    struct Release {
      WordChains& chains;
      value_sets::Charges& charges;
      ~Release() { chains.release(charges); }
    } release{*this, charges};
    for (const Chain& chain : chains_) {
      if (chain.tail != 0) set_header(chunk(chain.tail), 0, tail_count(chain));
    }
    // From the last chunk back, so that the arena's growth steps are through, and given back, one after another.
    size_t step = arena_steps_.size();
    for (uint64_t number = arena_.size() / kChunkWords; number > 0; --number) {
      const uint64_t* at = chunk(static_cast<uint32_t>(number));
      const uint32_t count = count_of(at);
      for (uint32_t k = 0; k < count; ++k) fn(at[1 + k]);
      while (step > 1 && number - 1 <= step_ends_[step - 2]) {
        arena_.discard_from(step_ends_[step - 2] * kChunkWords);
        charges.uncharge(arena_steps_[step - 1]);
        --step;
      }
    }
  }
  //! Frees the arena and the scratch block and releases their charges.
  void release(value_sets::Charges& charges) noexcept;

 private:  //! 1 KiB: a header word (the next chunk's number plus one, 0 at the end of a chain, and in the top half the
  //! count of words, for every chunk but a chain's last) and 127 words.
  static constexpr size_t kChunkWords = 128;
  static constexpr uint32_t kChunkValues = kChunkWords - 1;

  struct Chain {
    uint64_t* at = nullptr;   //!< the next free word of the last chunk; nullptr without a chunk
    uint64_t* end = nullptr;  //!< the end of the last chunk
    uint64_t words = 0;       //!< words in the chain
    uint64_t room = 0;        //!< below this many words, an append is only a write (no compaction due)
    uint64_t unique = 0;      //!< words known distinct: those of the last compaction
    uint64_t compact_at = 0;  //!< the size that makes the chain due for compaction
    uint32_t head = 0, tail = 0;  //!< chunk numbers plus one; 0 without a chunk
    uint8_t patience = 1;         //!< compact_at = unique * (1 + patience), at least the first compaction's size
    bool gone = false;            //!< given up: without chunks, and refusing every word
  };

  uint64_t* chunk(uint32_t number) { return arena_.data() + (number - 1) * kChunkWords; }
  const uint64_t* chunk(uint32_t number) const { return arena_.data() + (number - 1) * kChunkWords; }
  static uint32_t next_of(const uint64_t* chunk) { return static_cast<uint32_t>(chunk[0]); }
  static uint32_t count_of(const uint64_t* chunk) { return static_cast<uint32_t>(chunk[0] >> 32); }
  static void set_header(uint64_t* chunk, uint32_t next, uint32_t count) {
    chunk[0] = next | (uint64_t{count} << 32);
  }
  uint32_t tail_count(const Chain& chain) const {
    return static_cast<uint32_t>(chain.at - chunk(chain.tail) - 1);
  }
  //! The slots of the table that compacts a chain of `words`.
  uint64_t table_slots(uint64_t words) const;

  //! An append that needs more than a write: a compaction, a larger scratch block, a new chunk.
  bool append_slowly(Chain& chain, uint64_t key, value_sets::Charges& charges, const HashSeed& seed);
  //! Gives the chain a new last chunk; false when the arena cannot grow.
  bool add_chunk(Chain& chain, value_sets::Charges& charges);
  bool grow_arena(value_sets::Charges& charges);
  bool grow_scratch(uint64_t slots, value_sets::Charges& charges);
  //! Sets scratch_words_ for the block and the tables' load, and reschedules the chains.
  void set_scratch_words();
  void free_chunk(uint32_t number);
  void compact(Chain& chain, const HashSeed& seed);
  //! Compacts every chain; whether a chunk is free then.
  bool compact_all(const HashSeed& seed);
  //! The indices of up to `partitions` chains not given up, longest first.
  std::vector<uint16_t> longest_chains(size_t partitions) const;
  //! Sets when the chain is next due for compaction.
  void schedule(Chain& chain);

  bool started_ = false;
  bool frozen_ = false;
  std::vector<Chain> chains_;
  FlatBuffer<uint64_t> arena_;  //!< chunks of kChunkWords words
  std::vector<Reservation> arena_steps_;
  std::vector<uint64_t> step_ends_;  //!< the arena's chunks after each growth step
  uint32_t free_ = 0;                //!< the first free chunk (number plus one); they link through their headers
  FlatBuffer<WordSlot> scratch_;
  uint64_t scratch_words_ = 0;  //!< the longest chain the scratch block compacts
  bool dense_ = false;          //!< the scratch block could not grow: its tables may be three quarters full
  Reservation scratch_reservation_;
  Reservation chains_reservation_;
};

}  // namespace qv
