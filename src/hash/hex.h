// Lowercase hexadecimal text of bytes, as used by every digest text of the system.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

//! Two lowercase hex digits per byte, in order.
std::string hex_lower(const uint8_t* data, size_t size);

}  // namespace qv
