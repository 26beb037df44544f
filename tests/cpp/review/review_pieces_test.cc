/*
 * Checks the helpers that turn parsed evidence and report JSON into the text of a review: cutting,
 * escaping, value spelling, columns never asked, the dataset fingerprint and the headline. Most
 * tests are tables of JSON text that is parsed, passed to one helper and compared with the exact
 * result. Failures go through review_error, which turns a thrown error into its message so that
 * good and bad input compare alike.
 */
#include "review/review_pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.h"
#include "review/review_test_util.h"

namespace qv {
namespace {

// The message of the Review error that `body` throws, or "" when it throws none.
template <class Body>
std::string review_error(Body&& body) {
  try {
    body();
  } catch (const EngineError& error) {
    // These are EXPECTs because gtest's ASSERT macros return without a value, which a function
    // returning a string cannot do. Only EngineError is caught; another exception type leaves the
    // helper and fails the test.
    EXPECT_EQ(error.variant(), ErrorVariant::Review);
    EXPECT_EQ(error.code(), ErrorCode::ContractInvalidJson);
    return error_message(error);
  }
  return "";
}

TEST(ReviewPieces, CutCountsCharactersAndIsStable) {
  const std::string mark = "\xE2\x80\xA6 (see JSON)";
  EXPECT_EQ(truncate_review_text(repeat("a", 1000)), repeat("a", 1000));
  EXPECT_EQ(truncate_review_text(repeat("a", 1001)), repeat("a", 1000) + mark);
  // Three-byte characters: 1000 of them are 3000 bytes and still not cut.
  EXPECT_EQ(truncate_review_text(repeat("\xE2\x82\xAC", 1000)), repeat("\xE2\x82\xAC", 1000));
  EXPECT_EQ(truncate_review_text(repeat("\xF0\x9F\x98\x80", 1001)), repeat("\xF0\x9F\x98\x80", 1000) + mark);
  // The cut text is 1000 characters plus a mark of 12, so it is itself over the limit. Cutting it
  // again must give back the same 1000 characters and a single mark.
  const std::string once = truncate_review_text(repeat("b", 5000));
  EXPECT_EQ(truncate_review_text(once), once);
  EXPECT_EQ(truncate_review_text(""), "");
}

TEST(ReviewPieces, HtmlEscapesFiveCharacters) {
  EXPECT_EQ(escape_html("\"&'<>"), "&quot;&amp;&#x27;&lt;&gt;");
  EXPECT_EQ(escape_html("a/b=c;\n\xC3\xA9`"), "a/b=c;\n\xC3\xA9`");
  // The cut counts characters of the source, before escaping: 1000 of the 1001 `<` remain and grow
  // to 4000 bytes of entities. Escaping first would count entity letters and could split an
  // entity.
  EXPECT_EQ(review_html_text(repeat("<", 1001)), repeat("&lt;", 1000) + "\xE2\x80\xA6 (see JSON)");
}

TEST(ReviewPieces, ValueText) {
  struct Case {
    const char* json;
    const char* text;
  };
  // A value at the top takes the spelling None, True or False, and a string stands without quotes
  // or escapes. Inside an array or object the same values keep their JSON form. Numbers keep their
  // source spelling, so one past 64 bits loses no digits.
  const Case cases[] = {
      {"null", "None"},
      {"true", "True"},
      {"false", "False"},
      {"1e2", "1e2"},
      {"-0.50", "-0.50"},
      {"18446744073709551616", "18446744073709551616"},
      {R"("a \"q\" \\ b")", R"(a "q" \ b)"},
      {R"([1, "x\n\u0001", null, true])", R"([1,"x\n\u0001",null,true])"},
      // Members in byte order of their names; non-ASCII kept as it is.
      {R"({"b": {"\u00e9": 2.0}, "B": [], "a": "\u00e9"})", "{\"B\":[],\"a\":\"\xC3\xA9\",\"b\":{\"\xC3\xA9\":2.0}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(review_value_text(parse_json(c.json)), c.text) << c.json;
}

TEST(ReviewPieces, IntegersAreDigitsThatFit64Bits) {
  struct Case {
    const char* json;
    std::optional<uint64_t> value;
  };
  // An empty `{}` here means no value, unlike 0. The form decides, not the amount: -0 and 1e2 are
  // whole numbers but are refused for their sign and exponent.
  const Case cases[] = {
      {"0", 0},   {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"-1", {}}, {"-0", {}}, {"1.0", {}}, {"1e2", {}}, {"\"1\"", {}}, {"true", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(review_integer(parse_json(c.json)), c.value) << c.json;
}

TEST(ReviewPieces, NeverAskedColumns) {
  struct Case {
    const char* report;
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  // Counts and indices pair up by position, and a zero count yields a name, in pair order with
  // repeats kept. In the first case 5 is skipped and the second pair (0, 3) gives "column 3". An
  // index that is no integer becomes the largest 64-bit value. A report of the wrong shape gives
  // an empty list, not an error.
  const Case cases[] = {
      // The third count has no index and is ignored; index 3 is past the two names.
      {R"({"evaluated_columns": [5, 0, 0], "evaluated_indices": [0, 3]})", {"a", "b"}, {"column 3"}},
      {R"({"evaluated_columns": [0, 0, 0], "evaluated_indices": [1, 0, 1]})", {"a", "b"}, {"b", "a", "b"}},
      {R"({"evaluated_columns": [0], "evaluated_indices": ["0"]})", {"a"}, {"column 18446744073709551615"}},
      // A count that is not an integer counts as not zero.
      {R"({"evaluated_columns": ["0", 0.0, -0, null], "evaluated_indices": [0, 0, 0, 0]})", {"a"}, {}},
      {R"({"evaluated_columns": {"0": 0}, "evaluated_indices": [0]})", {"a"}, {}},
      {R"({"evaluated_columns": [0]})", {"a"}, {}},
      {R"([0])", {"a"}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(never_asked_columns(parse_json(c.report), c.names), c.expected) << c.report;
}

TEST(ReviewPieces, DatasetFingerprint) {
  std::string digest32 = "[";
  std::string hex;
  // The bytes run 0, 8, ... 248, so they stay within a byte and cover each high hex digit. Byte 8
  // must come out as "08", with its leading zero.
  for (int i = 0; i < 32; ++i) {
    digest32 += (i ? "," : "") + std::to_string(i * 8);
    const char* digits = "0123456789abcdef";
    hex += digits[(i * 8) >> 4];
    hex += digits[(i * 8) & 15];
  }
  digest32 += "]";
  EXPECT_EQ(review_dataset_fingerprint(parse_json(R"({"dataset": {"fingerprint_version": "v2", "fingerprint_digest": )" +
                                                  digest32 + "}}")),
            "qv-fp-v2:" + hex);
  EXPECT_EQ(review_dataset_fingerprint(parse_json(R"({"dataset": {"fingerprint_version": 7, "fingerprint_digest": [255, 0]}})")),
            "qv-fp-7:ff00");
  // A null version counts as present and takes its value text, while an absent one is an error. An
  // empty digest is accepted too.
  EXPECT_EQ(review_dataset_fingerprint(parse_json(R"({"dataset": {"fingerprint_version": null, "fingerprint_digest": []}})")),
            "qv-fp-None:");

  struct Case {
    const char* evidence;
    const char* message;
  };
  // A member of the wrong type is reported as missing. The version is looked up before the digest,
  // so a `dataset` that is a plain string names the version. Digest items must be integers from 0
  // to 255.
  const Case failures[] = {
      {R"([])", "Review input is missing `dataset`"},
      {R"({"engine": {}})", "Review input is missing `dataset`"},
      {R"({"dataset": "v2"})", "Review input is missing `dataset.fingerprint_version`"},
      {R"({"dataset": {"fingerprint_digest": []}})", "Review input is missing `dataset.fingerprint_version`"},
      {R"({"dataset": {"fingerprint_version": "v2"}})", "Review input is missing `dataset.fingerprint_digest`"},
      {R"({"dataset": {"fingerprint_version": "v2", "fingerprint_digest": "00"}})",
       "Review input is missing `dataset.fingerprint_digest`"},
      {R"({"dataset": {"fingerprint_version": "v2", "fingerprint_digest": [1, 256]}})",
       "Review input is missing `dataset.fingerprint_digest`"},
      {R"({"dataset": {"fingerprint_version": "v2", "fingerprint_digest": [-1]}})",
       "Review input is missing `dataset.fingerprint_digest`"},
      {R"({"dataset": {"fingerprint_version": "v2", "fingerprint_digest": [1.5]}})",
       "Review input is missing `dataset.fingerprint_digest`"},
  };
  for (const Case& c : failures) {
    EXPECT_EQ(review_error([&] { review_dataset_fingerprint(parse_json(c.evidence)); }), c.message) << c.evidence;
  }
}

TEST(ReviewPieces, Headline) {
  using Kind = ReviewPiece::Kind;
  const ReviewHeadline passed = review_headline(parse_json(R"({"valid": true, "findings": []})"));
  EXPECT_EQ(passed.headline, (std::vector<ReviewPiece>{{Kind::Literal, "Keep this result with your data"}}));
  EXPECT_EQ(passed.detail, (std::vector<ReviewPiece>{{Kind::Literal, "The declared contract passed on this dataset."}}));

  const ReviewHeadline unsampled = review_headline(parse_json(R"({"valid": false, "findings": []})"));
  EXPECT_EQ(unsampled.headline, (std::vector<ReviewPiece>{{Kind::Literal, "Inspect the violations"}}));
  EXPECT_EQ(unsampled.detail,
            (std::vector<ReviewPiece>{{Kind::Literal, "Rerun with --max-samples 20 to include finding details."}}));

  const ReviewHeadline first = review_headline(parse_json(
      R"({"valid": false, "findings": [{"column": "amount", "row": 17, "rule": "range"}, {"column": "x"}]})"));
  // The kind is compared along with the text: values taken from the report are Data and fixed
  // wording is Literal, so swapping them fails even when the joined text is the same.
  EXPECT_EQ(first.headline, (std::vector<ReviewPiece>{{Kind::Data, "amount"},
                                                       {Kind::Literal, " \xC2\xB7 row "},
                                                       {Kind::Data, "17"}}));
  EXPECT_EQ(first.detail, (std::vector<ReviewPiece>{{Kind::Literal, "Inspect the "},
                                                     {Kind::Data, "range"},
                                                     {Kind::Literal, " rule in your contract. Rows are zero indexed."}}));

  // Null row: its value text; no row or column: the fallbacks; a long rule is cut.
  const ReviewHeadline null_row = review_headline(parse_json(R"({"valid": false, "findings": [{"row": null, "rule": 1}]})"));
  EXPECT_EQ(null_row.headline[0].text, "Dataset");
  EXPECT_EQ(null_row.headline[2].text, "None");
  const ReviewHeadline no_row = review_headline(
      parse_json(R"({"valid": false, "findings": [{"rule": ")" + repeat("r", 1001) + R"("}]})"));
  // An absent row shows a dash, whereas the null row above shows "None".
  EXPECT_EQ(no_row.headline[2].text, "\xE2\x80\x94");
  EXPECT_EQ(no_row.detail[1].text, repeat("r", 1000) + "\xE2\x80\xA6 (see JSON)");

  struct Case {
    const char* report;
    const char* message;
  };
  // `findings` is checked before `valid`, and must be an array even when the report passed. The
  // string "false" is not a boolean. Unlike column and row, `rule` has no fallback.
  const Case failures[] = {
      {R"("report")", "Review input is missing `findings`"},
      {R"({"valid": true, "findings": {}})", "Review input is missing `findings`"},
      {R"({"valid": "false", "findings": []})", "Review input is missing `valid`"},
      {R"({"findings": []})", "Review input is missing `valid`"},
      {R"({"valid": false, "findings": [{"column": "a"}]})", "Review input is missing `findings[].rule`"},
      {R"({"valid": false, "findings": ["range"]})", "Review input is missing `findings[].rule`"},
  };
  for (const Case& c : failures) {
    EXPECT_EQ(review_error([&] { review_headline(parse_json(c.report)); }), c.message) << c.report;
  }
  // Only the first finding is looked at; a passing report never looks at its findings.
  EXPECT_EQ(review_error([&] { review_headline(parse_json(R"({"valid": false, "findings": [{"rule": 1}, 2]})")); }), "");
  EXPECT_EQ(review_error([&] { review_headline(parse_json(R"({"valid": true, "findings": [2]})")); }), "");
}

}  // namespace
}  // namespace qv
