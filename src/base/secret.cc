#include "base/secret.h"

#include <sodium.h>

namespace qv {

void wipe_secret(void* data, size_t size) {
  if (size > 0) sodium_memzero(data, size);
}

std::optional<std::string> secure_random_bytes(uint8_t* out, size_t size) {
  // sodium_init picks and seeds the random source once per process; it is safe to call from several threads.
  static const int initialised = sodium_init();
  if (initialised < 0) return std::string("the secure random source could not be initialised");
  randombytes_buf(out, size);
  return std::nullopt;
}

}  // namespace qv
