// Choice of the BLAKE3 compression backend.
#include <atomic>

#include "hash/blake3_backend.h"

namespace qv::blake3 {
namespace {

std::atomic<const Backend*>& active_slot() {
  static std::atomic<const Backend*> slot{&portable_backend()};
  return slot;
}

}  // namespace

bool backend_supported(BackendKind kind) { return kind == BackendKind::Portable; }

const Backend& active_backend() { return *active_slot().load(std::memory_order_relaxed); }

bool select_backend(BackendKind kind) {
  if (!backend_supported(kind)) return false;
  active_slot().store(&portable_backend(), std::memory_order_relaxed);
  return true;
}

}  // namespace qv::blake3
