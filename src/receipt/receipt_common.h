// What the receipt versions share: the I-JSON integer check of signed documents, the report hash and the clock.
//
// Pure functions except unix_time_ms, which reads the wall clock; all thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"
#include "receipt/ed25519.h"

namespace qv {

//! Refuses (InvalidReceipt "Receipt integers must be within the I-JSON safe range") any number written as an
//! integer, at any depth, whose magnitude is 2^53 or more. Numbers with a fraction or an exponent pass whatever
//! their size; member names are not looked at.
void check_ijson_integers(const JsonValue& value);

//! The 64 lowercase hex digits of the plain BLAKE3 digest of the report's canonical bytes (no domain tag), or
//! the InvalidReceipt refusal of the canonical writer.
std::string receipt_report_hash(const JsonValue& report);

//! Wall-clock milliseconds since the Unix epoch, truncated; a clock before the epoch gives InvalidReceipt
//! "second time provided was later than self".
uint64_t unix_time_ms();

//! The signing key of a private key text ("private key" in the key-text refusals). The decoded seed lives only
//! in this call and is wiped once the key holds its own copy.
SigningKey signing_key_from_text(std::string_view private_key);

}  // namespace qv
