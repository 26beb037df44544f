#include "scan/pii_detectors.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// The kind and confidence a trimmed text gets, or "-" when no detector accepts it.
std::string verdict(std::string_view text, bool numeric = false) {
  const std::optional<PiiMatch> match = detect_pii(text, numeric);
  if (!match.has_value()) return "-";
  return std::string(kPiiKindNames[static_cast<size_t>(match->kind)]) + "/" +
         std::string(kPiiConfidenceNames[static_cast<size_t>(match->confidence)]);
}

struct Case {
  const char* text;
  const char* expected;
};

void run(std::initializer_list<Case> cases, bool numeric = false) {
  for (const Case& c : cases) EXPECT_EQ(verdict(c.text, numeric), c.expected) << c.text;
}

TEST(PiiDetectors, Email) {
  run({{"alice@example.com", "email/high"},
       {"Alice.O'Neil+tag@Mail.Example.CO", "email/high"},
       {"a@b.c", "email/high"},
       {"a@b", "-"},  // the domain needs a dot
       {"a@-b.com", "-"},
       {"a@b-.com", "-"},
       {"@example.com", "-"},
       {"alice example.com", "-"},
       {"alice@example.com extra", "-"},
       {"a\xc3\xa9@example.com", "-"},
       {"x@\xe2\x84\xaa.com", "email/high"}});  // the Kelvin sign folds to k under Unicode case folding
}

TEST(PiiDetectors, Ipv4) {
  run({{"192.168.0.1", "ipv4/high"},
       {"010.001.000.255", "ipv4/high"},
       {"0.0.0.0", "ipv4/high"},
       {"255.255.255.255", "ipv4/high"},
       {"256.1.1.1", "-"},
       {"1.2.3.4.5", "-"},
       {"1.2.3", "-"},
       {"1.2.3.", "-"},
       {"1..2.3", "-"},
       {"1234.1.1.1", "-"},
       {"1.2.3.4a", "-"},
       {"\xd9\xa1.2.3.4", "-"}});  // an Arabic-Indic digit is no ASCII digit
}

TEST(PiiDetectors, Iban) {
  run({{"DE89370400440532013000", "iban/high"},
       {"GB82 WEST 1234 5698 7654 32", "iban/high"},
       {"gb82west12345698765432", "iban/high"},
       {"FR1420041010050500013M02606", "iban/high"},
       {"NO9386011117947", "iban/high"},  // 15 characters, the shortest
       {"MT84MALT011000012345MTLCAST001S", "iban/high"},
       {"DE89 3704\t0044\n0532\r0130\f00", "iban/high"},
       {"DE89370400440532013001", "-"},  // one digit changed: remainder not 1; the letters rule out card and phone
       {"DE8937040044053201300", "-"},
       {"D189370400440532013000", "-"},
       {"DE8X370400440532013000", "-"},
       {"DE89-3704-0044-0532-0130-00", "-"}});
  EXPECT_TRUE(iban_remainder_is_one("DE89370400440532013000"));
  EXPECT_FALSE(iban_remainder_is_one("DE88370400440532013000"));
}

TEST(PiiDetectors, PaymentCards) {
  run({{"4111111111111111", "payment_card/high"},
       {"4111 1111 1111 1111", "payment_card/high"},
       {"4111-1111-1111-1111", "payment_card/high"},
       {"378282246310005", "payment_card/high"},
       {"4222222222222", "payment_card/high"},  // 13 digits
       {"4111111111111112", "-"},               // Luhn fails; 16 digits are too many for a phone number
       {"4111 1111 1111 1111 1111", "-"},       // 24 bytes
       {"4111.1111.1111.1111", "-"}});
  // From an integer column the bare digits are low confidence; a negative value keeps its sign and is high.
  run({{"4111111111111111", "payment_card/low"}, {"-4111111111111111", "payment_card/high"}}, true);
  EXPECT_TRUE(luhn_valid("79927398713"));
  EXPECT_FALSE(luhn_valid("79927398710"));
}

TEST(PiiDetectors, Phones) {
  run({{"+44 20 7946 0958", "phone/medium"},
       {"(555) 123-4567", "-"},  // must start with "+" or a digit
       {"12345678", "phone/medium"},
       {"+1-800-555-0199", "phone/medium"},
       {"1234567", "-"},
       {"1234567890123456", "-"},  // 16 digits
       {"555+1234567", "-"},       // "+" only at the start
       {"-5551234567", "-"},
       {"555.123.4567", "-"}});
  // Numeric columns: 8 to 12 digits are low-confidence phones; 13 to 15 too, unless Luhn-valid (a card);
  // 16 to 19 digits that fail Luhn yield nothing.
  run({{"12345678", "phone/low"},
       {"123456789012", "phone/low"},
       {"1234567890123", "phone/low"},
       {"4222222222222", "payment_card/low"},
       {"1234567890123456", "-"},
       {"-12345678", "-"},
       {"555 12345", "phone/medium"}},
      true);
}

TEST(PiiDetectors, FirstMatchWins) {
  // A Luhn-valid 13-digit number is also a valid phone number: the card detector comes first.
  EXPECT_EQ(verdict("4222222222222"), "payment_card/high");
  EXPECT_EQ(verdict(""), "-");
}

}  // namespace
}  // namespace qv
