/*
 * Builds engine errors and turns them into text. Each factory pairs a variant with a code and
 * stores the raw details, leaving the sentence to be composed when error_message is called. The
 * numeric details share three slots whose meaning depends on the variant, so a factory, its
 * accessors in the header and its branch in error_message must agree on which slot holds what.
 * Codes and variants are translated to names separately, because several variants can share one
 * code.
 */
#include "base/error.h"

namespace qv {

// The code's number is the index into the table, so the texts must stay in the order of the
// ErrorCode enumerators: ContractDraft is 7 and picks the eighth text, "QV_DRAFT_CONTRACT". A text
// too many fails to compile, but one too few leaves a null pointer at the end.
const char* code_text(ErrorCode code) {
  static constexpr const char* kTexts[kErrorCodeCount] = {
      "QV_ARROW",
      "QV_IO",
      "QV_CONTRACT_INVALID_JSON",
      "QV_CONTRACT_UNKNOWN_FIELD",
      "QV_CONTRACT_INVALID_BOUND",
      "QV_CONTRACT_INVALID_RATIO",
      "QV_CONTRACT_INVALID_TYPE",
      "QV_DRAFT_CONTRACT",
      "QV_CONTRACT_DUPLICATE_RULE",
      "QV_CONTRACT_TYPE_MISMATCH",
      "QV_REFERENCE_UNBOUND",
      "QV_SCHEMA_MISMATCH",
      "QV_MISSING_COLUMN",
      "QV_UNSUPPORTED_TYPE",
      "QV_DUPLICATE_KEY",
      "QV_NO_KEY_COLUMNS",
      "QV_RESOURCE_LIMIT",
      "QV_CORRUPT_PARTITION",
      "QV_FINGERPRINT_VERSION",
      "QV_RECEIPT_INVALID",
      "QV_RECEIPT_INVALID_SIGNATURE",
      "QV_RECEIPT_UNTRUSTED_SIGNER",
      "QV_CANCELLED",
  };
  // Being unsigned, the index needs only the upper bound check; a value of 23 or more, possible
  // through a cast, yields "QV_UNKNOWN" instead of a read past the table.
  auto index = static_cast<unsigned>(code);
  return index < kErrorCodeCount ? kTexts[index] : "QV_UNKNOWN";
}

const char* variant_name(ErrorVariant variant) {
  // With no default case, compilers that check enum switches can report a variant added without a
  // name here.
  switch (variant) {
    case ErrorVariant::Contract: return "Contract";
    case ErrorVariant::Arrow: return "Arrow";
    case ErrorVariant::Io: return "Io";
    case ErrorVariant::Regex: return "Regex";
    case ErrorVariant::Json: return "Json";
    case ErrorVariant::Utf8: return "Utf8";
    case ErrorVariant::InvalidContract: return "InvalidContract";
    case ErrorVariant::Review: return "Review";
    case ErrorVariant::MissingColumn: return "MissingColumn";
    case ErrorVariant::UnsupportedType: return "UnsupportedType";
    case ErrorVariant::SchemaMismatch: return "SchemaMismatch";
    case ErrorVariant::DuplicateKey: return "DuplicateKey";
    case ErrorVariant::NoKeyColumns: return "NoKeyColumns";
    case ErrorVariant::CorruptData: return "CorruptData";
    case ErrorVariant::InvalidReceipt: return "InvalidReceipt";
    case ErrorVariant::ResourceLimit: return "ResourceLimit";
    case ErrorVariant::Cancelled: return "Cancelled";
  }
  return "Unknown";
}

EngineError EngineError::contract(ErrorCode code, std::string message, std::optional<std::string> path) {
  EngineError error(ErrorVariant::Contract, code, std::move(message));
  error.path_ = std::move(path);
  return error;
}
EngineError EngineError::arrow(std::string text) { return {ErrorVariant::Arrow, ErrorCode::Arrow, std::move(text)}; }
EngineError EngineError::io(std::string text) { return {ErrorVariant::Io, ErrorCode::Io, std::move(text)}; }
EngineError EngineError::regex(std::string text) {
  return {ErrorVariant::Regex, ErrorCode::ContractInvalidBound, std::move(text)};
}
// The text stays empty: the flag makes error_message write the sentence from the limit, kept in
// the first slot.
EngineError EngineError::regex_too_large(uint64_t limit) {
  EngineError error(ErrorVariant::Regex, ErrorCode::ContractInvalidBound, {});
  error.regex_too_large_ = true;
  error.num_a_ = limit;
  return error;
}
EngineError EngineError::json(std::string message, uint64_t line, uint64_t column) {
  EngineError error(ErrorVariant::Json, ErrorCode::ContractInvalidJson, std::move(message));
  error.num_a_ = line;
  error.num_b_ = column;
  return error;
}
// The flag keeps an absent length apart from a length of 0, since both leave 0 in the second slot.
// The code is the one corrupt_data uses, so only the variant tells the two apart.
EngineError EngineError::utf8(std::string bytes, uint64_t valid_up_to, std::optional<uint64_t> error_len) {
  EngineError error(ErrorVariant::Utf8, ErrorCode::CorruptPartition, {});
  error.utf8_bytes_ = std::move(bytes);
  error.num_a_ = valid_up_to;
  error.has_error_len_ = error_len.has_value();
  error.num_b_ = error_len.value_or(0);
  return error;
}
// This shares its code with json and review; callers that must distinguish them need the variant.
EngineError EngineError::invalid_contract(std::string text) {
  return {ErrorVariant::InvalidContract, ErrorCode::ContractInvalidJson, std::move(text)};
}
EngineError EngineError::review(std::string text) {
  return {ErrorVariant::Review, ErrorCode::ContractInvalidJson, std::move(text)};
}
EngineError EngineError::missing_column(std::string column) {
  return {ErrorVariant::MissingColumn, ErrorCode::MissingColumn, std::move(column)};
}
EngineError EngineError::unsupported_type(std::string type_text) {
  return {ErrorVariant::UnsupportedType, ErrorCode::UnsupportedType, std::move(type_text)};
}
EngineError EngineError::schema_mismatch(std::string difference) {
  return {ErrorVariant::SchemaMismatch, ErrorCode::SchemaMismatch, std::move(difference)};
}
EngineError EngineError::duplicate_key(std::string key_text) {
  return {ErrorVariant::DuplicateKey, ErrorCode::DuplicateKey, std::move(key_text)};
}
EngineError EngineError::no_key_columns() { return {ErrorVariant::NoKeyColumns, ErrorCode::NoKeyColumns, {}}; }
EngineError EngineError::corrupt_data(std::string text) {
  return {ErrorVariant::CorruptData, ErrorCode::CorruptPartition, std::move(text)};
}
EngineError EngineError::invalid_receipt(std::string text) {
  return {ErrorVariant::InvalidReceipt, ErrorCode::ReceiptInvalid, std::move(text)};
}
// The slots are filled in the order requested, used, limit, which error_message and the accessors
// rely on.
EngineError EngineError::resource_limit(std::string resource, uint64_t requested, uint64_t used, uint64_t limit) {
  EngineError error(ErrorVariant::ResourceLimit, ErrorCode::ResourceLimit, std::move(resource));
  error.num_a_ = requested;
  error.num_b_ = used;
  error.num_c_ = limit;
  return error;
}
EngineError EngineError::cancelled() { return {ErrorVariant::Cancelled, ErrorCode::Cancelled, {}}; }

bool EngineError::has_cause() const {
  switch (variant_) {
    case ErrorVariant::Arrow:
    case ErrorVariant::Io:
    case ErrorVariant::Regex:
    case ErrorVariant::Json:
    case ErrorVariant::Utf8: return true;
    default: return false;
  }
}

// The path, column and note are left out here, so a caller that wants them shown must read them
// from the error itself.
std::string error_message(const EngineError& error) {
  const std::string& text = error.text_;
  switch (error.variant_) {
    case ErrorVariant::Contract:
    case ErrorVariant::Arrow:
    case ErrorVariant::Io:
    case ErrorVariant::InvalidContract:
    case ErrorVariant::Review:
    case ErrorVariant::CorruptData:
    case ErrorVariant::InvalidReceipt: return text;
    case ErrorVariant::Regex:
      if (error.regex_too_large_) {
        return "Compiled regex exceeds size limit of " + std::to_string(error.num_a_) + " bytes.";
      }
      return text;
    case ErrorVariant::Json:
      if (error.num_a_ > 0) {
        return text + " at line " + std::to_string(error.num_a_) + " column " + std::to_string(error.num_b_);
      }
      return text;
    case ErrorVariant::Utf8:
      // With 5 valid bytes, an error length of 1 gives "invalid utf-8 sequence of 1 bytes from
      // index 5"; without a length the result is "incomplete utf-8 byte sequence from index 5".
      if (error.has_error_len_) {
        return "invalid utf-8 sequence of " + std::to_string(error.num_b_) + " bytes from index " +
               std::to_string(error.num_a_);
      }
      return "incomplete utf-8 byte sequence from index " + std::to_string(error.num_a_);
    case ErrorVariant::MissingColumn: return "Key column `" + text + "` is missing";
    case ErrorVariant::UnsupportedType: return "Unsupported Arrow type `" + text + "` for canonical fingerprinting";
    case ErrorVariant::SchemaMismatch: return "Schemas differ; " + text;
    case ErrorVariant::DuplicateKey: return "Duplicate key `" + text + "`; diff keys must be unique";
    case ErrorVariant::NoKeyColumns: return "At least one key column is required";
    case ErrorVariant::ResourceLimit:
      return "Resource limit exceeded for " + text + ": requested " + std::to_string(error.num_a_) + " with " +
             std::to_string(error.num_b_) + " used and " + std::to_string(error.num_c_) + " allowed";
    case ErrorVariant::Cancelled: return "Operation cancelled";
  }
  // Reached only when the variant holds a value outside its enumerators, as every listed case
  // returns.
  return text;
}

}  // namespace qv
