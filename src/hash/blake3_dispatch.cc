// Choice of the BLAKE3 compression backend from the CPU's features.
#include <atomic>

#include "base/cpu_features.h"
#include "hash/blake3_backend.h"

namespace qv::blake3 {
namespace {

const Backend& backend_of(BackendKind kind) {
#if defined(__x86_64__)
  if (kind == BackendKind::Avx512) return avx512_backend();
  if (kind == BackendKind::Avx2) return avx2_backend();
  if (kind == BackendKind::Sse41) return sse41_backend();
#endif
  (void)kind;
  return portable_backend();
}

// Goes from widest to narrowest, so the first kind the CPU supports wins: with AVX2 and SSE4.1 but
// no AVX-512, the loop stops at its second step.
const Backend* initial_backend() {
  for (BackendKind kind : {BackendKind::Avx512, BackendKind::Avx2, BackendKind::Sse41}) {
    if (backend_supported(kind)) return &backend_of(kind);
  }
  return &portable_backend();
}

// The slot is filled on the first call, and the language makes that initialization thread-safe.
// The CPU is asked once here; later changes come only through select_backend().
std::atomic<const Backend*>& active_slot() {
  static std::atomic<const Backend*> slot{initial_backend()};
  return slot;
}

}  // namespace

bool backend_supported(BackendKind kind) {
  switch (kind) {
    case BackendKind::Portable:
      return true;
#if defined(__x86_64__)
    case BackendKind::Sse41:
      return cpu::supports(cpu::kSse41);
    case BackendKind::Avx2:
      return cpu::supports(cpu::kAvx2 | cpu::kSse41);
    case BackendKind::Avx512:
      // The AVX-512 file also uses the 128- and 256-bit forms of its instructions (VL).
      return cpu::supports(cpu::kAvx512F | cpu::kAvx512Vl | cpu::kAvx2 | cpu::kSse41);
#endif
    // Outside x86-64 the wide kinds land here, so select_backend() refuses them before
    // backend_of() could quietly map them to the portable table.
    default:
      return false;
  }
}

// Relaxed order is enough because the slot publishes only a pointer to a constant table.
const Backend& active_backend() { return *active_slot().load(std::memory_order_relaxed); }

bool select_backend(BackendKind kind) {
  if (!backend_supported(kind)) return false;
  active_slot().store(&backend_of(kind), std::memory_order_relaxed);
  return true;
}

}  // namespace qv::blake3
