/*
 * Reads the suggested_from block and its review items from parsed JSON by declaring each record's
 * members to a RecordReader. The block's reader hands its review member to
 * read_suggested_review_list, which applies the item reader to each element.
 */
#include "contract/suggested_from.h"

#include "contract/typed_reader.h"

namespace qv {
namespace {

SuggestedReviewAst read_review_item(const JsonValue& value) {
  using R = SuggestedReviewAst;
  // Built on the first call and reused afterwards. Declaration order matters, because the array
  // form supplies members by position.
  static const RecordReader<R> reader("SuggestedReviewAst", {
                                                                member("column", Presence::Required, &R::column, read_string),
                                                                member("reason", Presence::Required, &R::reason, read_string),
                                                            });
  return reader.read(value);
}

}  // namespace

std::vector<SuggestedReviewAst> read_suggested_review_list(const JsonValue& value) {
  return read_list(value, read_review_item);
}

std::optional<SuggestedFromAst> read_suggested_from(const JsonValue& value) {
  using R = SuggestedFromAst;
  static const RecordReader<R> reader(
      "SuggestedFromAst",
      {
          member("quorvalent_version", Presence::Required, &R::quorvalent_version, read_string),
          member("dataset_fingerprint", Presence::Required, &R::dataset_fingerprint, read_string),
          member("rows_observed", Presence::Required, &R::rows_observed, read_u64),
          member("uniqueness_inferred", Presence::Required, &R::uniqueness_inferred, read_bool),
          member("review", Presence::Defaulted, &R::review, read_suggested_review_list),
      });
  // Null has to be handled before the record reader, which would otherwise get a value that is
  // neither object nor array.
  if (value.is_null()) return std::nullopt;
  return reader.read(value);
}

}  // namespace qv
