/*
 * Decides whether one trimmed cell text looks like personal data, and of which kind. detect_pii
 * tries the looks_like_ functions in turn and stops at the first that accepts, so their order is
 * part of the result. They share one set of compiled patterns, built on first use, and the two
 * checksum functions, which expect their callers to have vetted the characters and counts.
 */
#include "scan/pii_detectors.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "regex/regex.h"

namespace qv {
namespace {

// A domain label is 1 to 63 characters (1 + 61 + 1) without a hyphen at either end, and at least
// one dot is required.
constexpr std::string_view kEmailPattern =
    "(?i)^[a-z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$";
constexpr std::string_view kIpv4Pattern = "^(?:\\d{1,3}\\.){3}\\d{1,3}$";
// The repeated class has no "+", so a second plus sign, which count_digits lets through, is
// refused here.
constexpr std::string_view kPhonePattern = "^\\+?[0-9][0-9 ()-]{7,19}$";

struct PiiPatterns {
  std::shared_ptr<const CompiledRegex> email;
  std::shared_ptr<const CompiledRegex> ipv4;
  std::shared_ptr<const CompiledRegex> phone;
};

PiiPatterns compile_patterns() {
  try {
    return PiiPatterns{compile_regex(kEmailPattern), compile_regex(kIpv4Pattern), compile_regex(kPhonePattern)};
  } catch (...) {
    // The patterns are fixed; failing to compile them is a defect of this build, not of the caller's data.
    throw std::logic_error("QuorValent's built-in PII regular expressions must compile");
  }
}

// Compiled by the first scan of the process; a function-local static makes concurrent first calls wait for the
// one that compiles.
const PiiPatterns& patterns() {
  // If compiling throws, the static stays uninitialised and the next call tries again.
  static const PiiPatterns compiled = compile_patterns();
  return compiled;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// True for an empty text; detect_pii has returned before that case can arise.
bool digits_only(std::string_view text) {
  for (unsigned char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool looks_like_email(std::string_view text) {
  return text.find('@') != std::string_view::npos && patterns().email->search(text);
}

bool looks_like_ipv4(std::string_view text) {
  size_t dots = 0;
  for (unsigned char c : text) {
    if (c == '.') {
      ++dots;
    } else if (!is_digit(c)) {
      return false;
    }
  }
  // The loop above has already limited the text to ASCII digits and dots, whatever else \d may
  // cover in the engine.
  if (dots != 3 || !patterns().ipv4->search(text)) return false;
  // The pattern allows one to three digits per part, leading zeros included.
  unsigned part = 0;
  for (unsigned char c : text) {
    if (c == '.') {
      part = 0;
      continue;
    }
    part = part * 10 + (c - '0');
    if (part > 255) return false;
  }
  return true;
}

bool looks_like_iban(std::string_view text) {
  char counted[34];
  size_t count = 0;
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
    if (is_ascii_space(c)) continue;
    const bool ok = count < 2 ? is_letter(c) : count < 4 ? is_digit(c) : is_letter(c) || is_digit(c);
    // The size test comes before the store, so a 35th counted character refuses the text instead
    // of writing past the array.
    if (!ok || count == sizeof counted) return false;
    counted[count++] = static_cast<char>(c);
  }
  return count >= 15 && iban_remainder_is_one(std::string_view(counted, count));
}

// Digits counted, or 0 when a character other than the allowed ones occurs.
size_t count_digits(std::string_view text, std::string_view allowed) {
  size_t digits = 0;
  for (unsigned char c : text) {
    if (is_digit(c)) {
      ++digits;
    } else if (allowed.find(static_cast<char>(c)) == std::string_view::npos) {
      // Zero lies below both callers' minimum digit count, so one foreign character refuses the
      // whole text.
      return 0;
    }
  }
  return digits;
}

bool looks_like_card(std::string_view text) {
  // 23 bytes leave room for 19 digits and 4 separators.
  if (text.size() < 13 || text.size() > 23) return false;
  const size_t digits = count_digits(text, " -");
  return digits >= 13 && digits <= 19 && luhn_valid(text);
}

bool looks_like_phone(std::string_view text) {
  if (text.size() < 8 || text.size() > 20) return false;
  if (text.front() != '+' && !is_digit(static_cast<unsigned char>(text.front()))) return false;
  const size_t digits = count_digits(text, " ()+-");
  return digits >= 8 && digits <= 15 && patterns().phone->search(text);
}

}  // namespace

// Works digit by digit on the remainder, as the whole number would not fit an integer; the largest
// intermediate value is 96 * 100 + 35.
bool iban_remainder_is_one(std::string_view counted) {
  if (counted.size() < 4) return false;
  unsigned remainder = 0;
  auto fold = [&](unsigned char c) {
    if (is_digit(c)) {
      remainder = (remainder * 10 + (c - '0')) % 97;
    } else {
      const unsigned value = static_cast<unsigned>((c | 0x20) - 'a') + 10;
      // A letter stands for two decimal digits, hence the factor 100: from remainder 5, "B" (11)
      // gives 511 % 97 = 26.
      remainder = (remainder * 100 + value) % 97;
    }
  };
  for (size_t i = 4; i < counted.size(); ++i) fold(static_cast<unsigned char>(counted[i]));
  for (size_t i = 0; i < 4; ++i) fold(static_cast<unsigned char>(counted[i]));
  return remainder == 1;
}

// Walks from the right and doubles every second digit: "59" gives 9, then 5 * 2 = 10 less 9 = 1,
// sum 10, valid. A text without digits sums to 0 and passes, so callers must count digits first.
bool luhn_valid(std::string_view text) {
  unsigned sum = 0;
  bool doubled = false;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    const unsigned char c = static_cast<unsigned char>(*it);
    if (!is_digit(c)) continue;
    unsigned d = c - '0';
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

std::optional<PiiMatch> detect_pii(std::string_view trimmed, bool numeric_column) {
  if (trimmed.empty()) return std::nullopt;
  if (looks_like_email(trimmed)) return PiiMatch{PiiKind::Email, PiiConfidence::High};
  if (looks_like_ipv4(trimmed)) return PiiMatch{PiiKind::Ipv4, PiiConfidence::High};
  if (looks_like_iban(trimmed)) return PiiMatch{PiiKind::Iban, PiiConfidence::High};
  const bool plain_number = numeric_column && digits_only(trimmed);
  // Card goes before phone because their lengths overlap: 13 plain digits are a card if Luhn-valid
  // and otherwise may still be a phone number.
  if (looks_like_card(trimmed)) return PiiMatch{PiiKind::PaymentCard, plain_number ? PiiConfidence::Low : PiiConfidence::High};
  if (looks_like_phone(trimmed)) return PiiMatch{PiiKind::Phone, plain_number ? PiiConfidence::Low : PiiConfidence::Medium};
  return std::nullopt;
}

}  // namespace qv
