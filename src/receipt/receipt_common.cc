#include "receipt/receipt_common.h"

#include <chrono>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "hash/blake3.h"
#include "json/canonical.h"
#include "receipt/key_text.h"

namespace qv {
namespace {

// A JSON integer text (an optional minus sign, then digits with no leading zero) of magnitude 2^53 or more.
bool integer_outside_safe_range(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  for (char c : digits) {
    if (c < '0' || c > '9') return false;  // a fraction or an exponent: not an integer
  }
  constexpr std::string_view kLimit = "9007199254740992";  // 2^53
  if (digits.size() != kLimit.size()) return digits.size() > kLimit.size();
  return digits >= kLimit;
}

}  // namespace

void check_ijson_integers(const JsonValue& value) {
  std::vector<const JsonValue*> pending{&value};
  while (!pending.empty()) {
    const JsonValue* current = pending.back();
    pending.pop_back();
    switch (current->kind()) {
      case JsonValue::Kind::Number:
        if (integer_outside_safe_range(current->number_text())) {
          throw EngineError::invalid_receipt("Receipt integers must be within the I-JSON safe range");
        }
        break;
      case JsonValue::Kind::Array:
        // Pushed in reverse so the first offending integer in document order is the one met.
        for (auto it = current->as_array().rbegin(); it != current->as_array().rend(); ++it) pending.push_back(&*it);
        break;
      case JsonValue::Kind::Object:
        for (auto it = current->as_object().rbegin(); it != current->as_object().rend(); ++it) {
          pending.push_back(&it->value());
        }
        break;
      default:
        break;
    }
  }
}

std::string receipt_report_hash(const JsonValue& report) {
  return hex_lower(blake3_digest(canonical_receipt_bytes(report)));
}

uint64_t unix_time_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) throw EngineError::invalid_receipt("second time provided was later than self");
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

SigningKey signing_key_from_text(std::string_view private_key) {
  SecretBytes<32> seed;
  decode_key32(private_key, "private key", seed.data());
  return SigningKey(seed.data());
}

}  // namespace qv
