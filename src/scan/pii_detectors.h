// The five personal-data detectors, tried in a fixed order on a trimmed cell text; the first that accepts
// decides the kind, so a cell yields at most one finding:
//   email         contains "@" and the e-mail pattern matches                                    high
//   ipv4          digits and dots only, the ipv4 pattern, exactly three dots, each part <= 255     high
//   iban          ASCII; ignoring space, tab, LF, FF and CR: two letters, two digits, then letters
//                 or digits, 15 to 34 in all, ISO 7064 MOD 97-10 remainder 1                         high
//   payment_card  13 to 23 ASCII bytes of digits, spaces and "-", 13 to 19 digits, Luhn-valid    high
//   phone         8 to 20 bytes, "+" or a digit first, digits and " ()+-" only, the phone pattern,
//                 8 to 15 digits                                                                 medium
// A card or phone number found in a numeric column whose text is digits only has confidence low: such values
// are as likely to be counts or identifiers. Digits are the ASCII digits only.
//
// Each detector runs its cheap character tests first and its regular expression only on texts that passed
// them. The three patterns are compiled once per process (safely under concurrent first use) by the same
// engine as contract patterns and searched unanchored; they anchor themselves. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

enum class PiiKind : uint8_t { Email, Ipv4, Iban, PaymentCard, Phone };
inline constexpr std::array<std::string_view, 5> kPiiKindNames = {"email", "ipv4", "iban", "payment_card", "phone"};

enum class PiiConfidence : uint8_t { High, Medium, Low };
inline constexpr std::array<std::string_view, 3> kPiiConfidenceNames = {"high", "medium", "low"};

struct PiiMatch {
  PiiKind kind;
  PiiConfidence confidence;
};

//! The detectors on a trimmed text; `numeric_column` for values of integer and float columns.
std::optional<PiiMatch> detect_pii(std::string_view trimmed, bool numeric_column);

//! ISO 7064 MOD 97-10 over the counted characters of an IBAN (letters and digits, white space already left
//! out): the first four moved to the end, letters as 10 to 35; true when the remainder is 1.
bool iban_remainder_is_one(std::string_view counted);

//! The Luhn check over the digits of `text` (other characters ignored).
bool luhn_valid(std::string_view text);

}  // namespace qv
