// Reading a version 1 receipt document, from its JSON text or from an already parsed value.
//
// A signed document has one reading, so from text no object may repeat a member name: a name repeated in the
// receipt object is refused ("duplicate field `x`") where it is met, one repeated inside a member's value once
// that value has been read (JsonRepeats::Refuse); both are placed just after the repeated name.
//
// The object's `signature` is read as soon as it is met (a string); every other member is set aside. Once the
// object has ended, the seven body members are read from what was set aside, in document order:
// `issued_at_unix_ms` an unsigned 64-bit integer, `report` any value, the others strings. Missing members are
// named in the body's declared order. Members with other names are read and ignored.
//
// Refusals are EngineError::json with the typed-reader texts ("missing field `x`", "duplicate field `x`",
// "invalid type: .., expected a string", "invalid value: integer `-1`, expected u64", "invalid type: ..,
// expected struct SignedReceipt"). From text they end with " at line L column C", placed where the reader stood
// (body faults therefore just after the closing brace), and the JSON reader's own syntax faults, nesting limit
// and trailing-characters refusal apply; from a value they carry no position and members come in byte order
// (a parsed value holds each name once, so its "duplicate field" cannot occur).
#pragma once

#include <string_view>

#include "json/value.h"
#include "receipt/receipt_v1.h"

namespace qv {

SignedReceipt read_signed_receipt_text(std::string_view text);
SignedReceipt read_signed_receipt_value(const JsonValue& value);

}  // namespace qv
