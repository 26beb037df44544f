// The vector instructions this CPU offers, asked by every choice of a vector form (BLAKE3 backends, the ASCII
// scan, the block bound scans, V2's fixed-width cells and list rows). Each of those is built in a file of its own
// with vector flags, and its baseline caller picks it at run time from the answer here, usually once.
//
// One switch serves them all: force_portable() makes every answer no, so every path runs its portable code. It is
// a test switch (the shipped module never throws it) and works only before the first question, since the callers
// keep what they chose.
//
// Not for files built with vector flags: they must share no inline code with baseline files, and nothing here is
// inline. Thread-safe.
#pragma once

#include <cstdint>

namespace qv::cpu {

//! Instruction set extensions, as bits of one mask.
enum Feature : uint32_t {
  kSse41 = 1u << 0,
  kAvx2 = 1u << 1,
  kAvx512F = 1u << 2,
  kAvx512Vl = 1u << 3,
  kAvx512Bw = 1u << 4,
  kAvx512Vbmi = 1u << 5,
  kAvx512Vbmi2 = 1u << 6,
  kAvx512Bitalg = 1u << 7,
  kPopcnt = 1u << 8,
};

//! Whether vector code may use every feature of `features` (an OR of Feature bits): the CPU has them, the OS
//! saves their registers, and the portable switch is off. Always false off x86-64.
bool supports(uint32_t features);

//! Turns every vector path off for the rest of the process. Returns false, changing nothing, once supports()
//! has answered: a choice made before would otherwise keep its vector form unseen.
bool force_portable();

}  // namespace qv::cpu
