// EngineError: the one error value of the engine.
//
// Every fallible operation either returns its result or throws an EngineError; the first error ends the
// operation. The error travels unchanged up to the Python boundary, where its code picks the exception class
// and its display text (error_message) becomes the exception message. Inside the engine it is caught only at
// the Python entry guard and at the top of worker threads.
//
// EngineError is a plain value: copyable, movable, thread-compatible. It deliberately does not derive from
// std::exception so that a generic catch never mistakes an engine error for an internal failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

//! The 23 stable error codes, numbered as Python callers see them through the `code` attribute.
enum class ErrorCode : uint8_t {
  Arrow = 0,
  Io,
  ContractInvalidJson,
  ContractUnknownField,
  ContractInvalidBound,
  ContractInvalidRatio,
  ContractInvalidType,
  ContractDraft,
  ContractDuplicateRule,
  ContractTypeMismatch,
  ReferenceUnbound,
  SchemaMismatch,
  MissingColumn,
  UnsupportedType,
  DuplicateKey,
  NoKeyColumns,
  ResourceLimit,
  CorruptPartition,
  FingerprintVersion,
  ReceiptInvalid,
  ReceiptInvalidSignature,
  ReceiptUntrustedSigner,
  Cancelled,
};
inline constexpr int kErrorCodeCount = 23;

//! "QV_ARROW" ... "QV_CANCELLED". NOTE: ContractDraft is "QV_DRAFT_CONTRACT", the one text that breaks the pattern.
const char* code_text(ErrorCode code);

//! The variants of EngineError, in declaration order; variant_name gives the debugging name.
enum class ErrorVariant : uint8_t {
  Contract,
  Arrow,
  Io,
  Regex,
  Json,
  Utf8,
  InvalidContract,
  Review,
  MissingColumn,
  UnsupportedType,
  SchemaMismatch,
  DuplicateKey,
  NoKeyColumns,
  CorruptData,
  InvalidReceipt,
  ResourceLimit,
  Cancelled,
};
const char* variant_name(ErrorVariant variant);

class EngineError {
 public:
  //! A coded contract error; `path` is a JSON path rooted at "$", absent for whole-document errors.
  static EngineError contract(ErrorCode code, std::string message, std::optional<std::string> path = std::nullopt);
  static EngineError arrow(std::string text);
  static EngineError io(std::string text);
  static EngineError regex(std::string text);
  //! A regular expression whose compiled form exceeds `limit` bytes.
  static EngineError regex_too_large(uint64_t limit);
  //! A JSON reader or writer error; line 0 means "no position".
  static EngineError json(std::string message, uint64_t line = 0, uint64_t column = 0);
  //! A failed UTF-8 conversion: `valid_up_to` bytes were valid; `error_len` is absent when the input ended
  //! inside a sequence.
  static EngineError utf8(std::string bytes, uint64_t valid_up_to, std::optional<uint64_t> error_len);
  static EngineError invalid_contract(std::string text);
  static EngineError review(std::string text);
  static EngineError missing_column(std::string column);
  static EngineError unsupported_type(std::string type_text);
  static EngineError schema_mismatch(std::string difference);
  static EngineError duplicate_key(std::string key_text);
  static EngineError no_key_columns();
  static EngineError corrupt_data(std::string text);
  static EngineError invalid_receipt(std::string text);
  static EngineError resource_limit(std::string resource, uint64_t requested, uint64_t used, uint64_t limit);
  static EngineError cancelled();

  ErrorVariant variant() const { return variant_; }
  //! The code of the error: a Contract error's own code, every other variant its fixed code.
  ErrorCode code() const { return code_; }
  //! The carried text: the message of Contract, the inner text of Arrow/Io/Regex/Json, the column of
  //! MissingColumn, the type text of UnsupportedType, and so on. Empty for variants without text.
  const std::string& text() const { return text_; }
  const std::optional<std::string>& path() const { return path_; }

  //! The schema column an UnsupportedType error arose in: its message names the type alone, so the module shows
  //! the column as a note beside it. Never part of the display text; absent until a caller that knows the
  //! column records it (naming_column).
  const std::optional<std::string>& column() const { return column_; }
  void set_column(std::string column) { column_ = std::move(column); }

  //! What a caller that knows more adds to an error whose text is fixed (the first field in which two schemas
  //! differ); the module shows it as a note, after the column's. Never part of the display text.
  const std::optional<std::string>& note() const { return note_; }
  void set_note(std::string note) { note_ = std::move(note); }

  // Json position (line 0 when absent).
  uint64_t json_line() const { return num_a_; }
  uint64_t json_column() const { return num_b_; }

  // Utf8 details.
  const std::string& utf8_bytes() const { return utf8_bytes_; }
  uint64_t utf8_valid_up_to() const { return num_a_; }
  std::optional<uint64_t> utf8_error_len() const { return has_error_len_ ? std::optional<uint64_t>(num_b_) : std::nullopt; }

  // ResourceLimit details; `resource` is text().
  const std::string& resource() const { return text_; }
  uint64_t requested() const { return num_a_; }
  uint64_t used() const { return num_b_; }
  uint64_t limit() const { return num_c_; }

  //! True for the variants that wrap a platform error (Arrow, Io, Regex, Json, Utf8).
  bool has_cause() const;

 private:
  EngineError(ErrorVariant variant, ErrorCode code, std::string text)
      : variant_(variant), code_(code), text_(std::move(text)) {}

  ErrorVariant variant_;
  ErrorCode code_;
  bool has_error_len_ = false;
  bool regex_too_large_ = false;
  std::string text_;
  std::optional<std::string> path_;
  std::optional<std::string> column_;
  std::optional<std::string> note_;
  std::string utf8_bytes_;
  uint64_t num_a_ = 0;
  uint64_t num_b_ = 0;
  uint64_t num_c_ = 0;

  friend std::string error_message(const EngineError& error);
};

//! The display text of an error, the message Python callers see.
std::string error_message(const EngineError& error);
inline ErrorCode error_code(const EngineError& error) { return error.code(); }

//! Runs `body` and returns its result. An UnsupportedType error escaping it that names no column yet is given
//! `column` (the innermost caller that knows the column wins) and rethrown; every other error passes untouched.
//! Costs nothing unless something is thrown.
template <class Body>
decltype(auto) naming_column(std::string_view column, Body&& body) {
  try {
    return std::forward<Body>(body)();
  } catch (EngineError& error) {
    if (error.variant() == ErrorVariant::UnsupportedType && !error.column()) error.set_column(std::string(column));
    throw;
  }
}

//! Builds a CorruptData error holding a copy of `text`.
inline EngineError corrupt_data_error(std::string_view text) { return EngineError::corrupt_data(std::string(text)); }

}  // namespace qv
