#include "base/cpu_features.h"

#include <atomic>

namespace qv::cpu {
namespace {

// The switch is taken only while no question has been answered.
enum State : uint8_t { kUnasked, kAsked, kPortable };
std::atomic<uint8_t> g_state{kUnasked};

uint32_t probe() {
  uint32_t found = 0;
#if defined(__x86_64__)
  // The compiler's probe also checks that the OS saves the AVX and AVX-512 registers.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse4.1")) found |= kSse41;
  if (__builtin_cpu_supports("avx2")) found |= kAvx2;
  if (__builtin_cpu_supports("avx512f")) found |= kAvx512F;
  if (__builtin_cpu_supports("avx512vl")) found |= kAvx512Vl;
  if (__builtin_cpu_supports("avx512bw")) found |= kAvx512Bw;
  if (__builtin_cpu_supports("avx512vbmi")) found |= kAvx512Vbmi;
  if (__builtin_cpu_supports("avx512vbmi2")) found |= kAvx512Vbmi2;
  if (__builtin_cpu_supports("avx512bitalg")) found |= kAvx512Bitalg;
  if (__builtin_cpu_supports("popcnt")) found |= kPopcnt;
#endif
  return found;
}

}  // namespace

bool supports(uint32_t features) {
  static const uint32_t offered = probe();
  uint8_t state = g_state.load(std::memory_order_relaxed);
  if (state == kUnasked && g_state.compare_exchange_strong(state, kAsked, std::memory_order_relaxed)) state = kAsked;
  return state != kPortable && (offered & features) == features;
}

bool force_portable() {
  uint8_t state = kUnasked;
  return g_state.compare_exchange_strong(state, kPortable, std::memory_order_relaxed) || state == kPortable;
}

}  // namespace qv::cpu
