// Checking a receipt of either version against the signer key the caller expects.
//
// The top-level `schema` string selects the version: "quorvalent.receipt.v2" is checked here member by member,
// "quorvalent.receipt.v1" as a legacy receipt with verify_receipt_v1; anything else gives six false flags and no
// error. A signed document has one reading: the text is read with JsonRepeats::Refuse, so a member name repeated
// in any object fails with "duplicate field `x`" and its position. Trust comes only from the caller: without an
// expected key no receipt is valid. Problems of content (algorithm, evidence checks, hash, signature, signer)
// lower flags; errors are only for what cannot be read: the expected key (before the receipt is looked at), the
// receipt text, its typed records (Json without a position), and its own key and signature texts
// (InvalidReceipt). Pure function, thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "receipt/receipt_v1_verify.h"

namespace qv {

ReceiptVerification verify_receipt_any(std::string_view receipt_json,
                                       std::optional<std::string_view> expected_public_key);

}  // namespace qv
