/*
 * Scans the non-null cells of an Arrow stream for personal data and reports counts and keyed
 * fingerprints, not the cell texts. A PiiScanKey is made first, from a supplied key or a random
 * one, and holds a hasher already primed with that key. scan_pii then gives each column a
 * CellText, turns cells into text batch by batch, passes the trimmed text to detect_pii, and has
 * the key fingerprint the matches it retains. The JSON result is built once the stream has ended.
 */
#include "scan/pii_scan.h"

#include <array>
#include <type_traits>
#include <vector>

#include "arrow/binary_array.h"
#include "arrow/value_display.h"
#include "base/error.h"
#include "base/secret.h"
#include "encoding/base64url.h"
#include "json/canonical.h"
#include "scan/pii_detectors.h"
#include "text/unicode.h"

namespace qv {
namespace {

// The hashers hold the key; they are wiped as plain bytes.
static_assert(std::is_trivially_copyable_v<Blake3Hasher>);

// Separate domains keep the hash behind a key_id from equalling a value fingerprint made under the
// same key.
constexpr std::string_view kPrivacyDomain = tag_with_nul("quorvalent:privacy:v2");
constexpr std::string_view kKeyIdDomain = tag_with_nul("quorvalent:pii-key-id:v2");
constexpr std::string_view kFingerprintPrefix = "qv-pii-v2:";

// Makes another copy of the key, which the caller has to wipe; both constructor paths do so.
Digest32 as_digest(const SecretBytes<32>& bytes) {
  Digest32 out;
  for (size_t i = 0; i < out.size(); ++i) out[i] = bytes.data()[i];
  return out;
}

// Timestamp is not numeric here, so detect_pii does not lower the confidence of digits-only text
// from such a column.
bool is_numeric(arrow::TypeId id) {
  using arrow::TypeId;
  switch (id) {
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
    case TypeId::Float32: case TypeId::Float64:
      return true;
    default:
      return false;
  }
}

// How one column's cells become text. Utf8 kinds are read in place; every other type is rendered into the
// caller's buffer by a ValueDisplay built once for the stream (a time zone is looked up then; an unknown one
// fails only at the first non-null value that needs it).
class CellText {
 public:
  explicit CellText(const arrow::DataType& type) : numeric_(is_numeric(type.id)) {
    switch (type.id) {
      case arrow::TypeId::Utf8: kind_ = Kind::Utf8; break;
      case arrow::TypeId::LargeUtf8: kind_ = Kind::LargeUtf8; break;
      case arrow::TypeId::Utf8View: kind_ = Kind::Utf8View; break;
      // kind_ keeps its initial Display in this case, so display_ is set exactly when text() needs
      // it.
      default: display_.emplace(type); break;
    }
  }

  // Must run for a batch before is_valid() or text() is asked about its rows; the readers of the
  // previous batch are replaced.
  void start_batch(const arrow::ArrayView& view) {
    view_ = view;
    switch (kind_) {
      case Kind::Utf8: utf8_.emplace(view); break;
      case Kind::LargeUtf8: large_utf8_.emplace(view); break;
      case Kind::Utf8View: utf8_view_.emplace(view); break;
      case Kind::Display: break;
    }
  }

  bool numeric() const { return numeric_; }
  bool is_valid(int64_t row) const { return view_.is_valid_unchecked(row); }

  //! The text of the non-null cell at `row` of the current batch; `buffer` holds rendered texts.
  std::string_view text(int64_t row, std::string& buffer) const {
    // String kinds return the array's own bytes and leave `buffer` alone. A rendered text points
    // into `buffer`, so the next rendering into the same buffer invalidates it.
    switch (kind_) {
      case Kind::Utf8: return utf8_->value_unchecked(row);
      case Kind::LargeUtf8: return large_utf8_->value_unchecked(row);
      case Kind::Utf8View: return utf8_view_->value_unchecked(row);
      case Kind::Display: break;
    }
    buffer.clear();
    display_->append(buffer, view_, row);
    return buffer;
  }

 private:
  enum class Kind : uint8_t { Utf8, LargeUtf8, Utf8View, Display };
  Kind kind_ = Kind::Display;
  bool numeric_ = false;
  std::optional<arrow::ValueDisplay> display_;
  arrow::ArrayView view_;
  std::optional<arrow::BinaryArray> utf8_;
  std::optional<arrow::LargeBinaryArray> large_utf8_;
  std::optional<arrow::BinaryViewArray> utf8_view_;
};

// A retained match, with the column as an index into the stream's schema and the row counted over
// the whole stream. It carries a fingerprint in place of the text.
struct Finding {
  size_t column;
  uint64_t row;
  PiiMatch match;
  std::string fingerprint;
};

}  // namespace

// Accepts two modes. "stable" needs a caller's key and key_id, so equal texts get equal
// fingerprints in separate runs; "unlinkable" refuses both and draws a random key for this object.
PiiScanKey::PiiScanKey(std::string_view mode, std::optional<std::string_view> fingerprint_key,
                       std::optional<std::string_view> key_id) {
  if (mode == "stable") {
    mode_ = PiiFingerprintMode::Stable;
    if (!fingerprint_key.has_value()) throw EngineError::invalid_contract("stable PII mode requires a 32-byte fingerprint_key");
    if (!key_id.has_value()) throw EngineError::invalid_contract("stable PII mode requires key_id");
    // Both tests must pass before decoding, which writes into a buffer of exactly 32 bytes.
    // Without padding that is 43 characters: 43 * 6 = 258 bits hold 256.
    if (base64url_refusal(*fingerprint_key).has_value() || base64url_decoded_size(fingerprint_key->size()) != 32) {
      throw EngineError::invalid_contract("stable PII fingerprint_key must encode exactly 32 bytes");
    }
    // Trimming serves this test alone; the id is stored below as it was given.
    if (trim_white_space(*key_id).empty()) {
      throw EngineError::invalid_contract("stable PII fingerprints require a non-empty key_id");
    }
    SecretBytes<32> key;
    base64url_decode_accepted(*fingerprint_key, key.data());
    Digest32 words = as_digest(key);
    derive(words);
    wipe_secret(words.data(), words.size());
    key_id_ = std::string(*key_id);
    return;
  }
  if (mode != "unlinkable") {
    throw EngineError::invalid_contract("Unsupported PII fingerprint_mode `" + std::string(mode) +
                                        "`; expected stable or unlinkable");
  }
  if (fingerprint_key.has_value() || key_id.has_value()) {
    throw EngineError::invalid_contract("unlinkable PII mode does not accept fingerprint_key or key_id");
  }
  SecretBytes<32> key;
  if (std::optional<std::string> failure = secure_random_bytes(key.data(), key.size())) {
    throw EngineError::invalid_contract(*failure);
  }
  Digest32 words = as_digest(key);
  derive(words);
  // Has to be keyed before `words` is wiped on the next line.
  Blake3Hasher identifier(words);
  wipe_secret(words.data(), words.size());
  identifier.update(kKeyIdDomain);
  // The id is "run:" and 16 hex digits, the first 8 bytes of the digest. It comes from the key, so
  // results made with the same PiiScanKey show the same id.
  key_id_ = "run:" + hex_lower(identifier.finalize()).substr(0, 16);
  // The hasher's state contains the key, so wiping `words` alone would leave a copy behind.
  wipe_secret(&identifier, sizeof identifier);
}

PiiScanKey::~PiiScanKey() { wipe_secret(&fingerprint_, sizeof fingerprint_); }

// Feeds the domain in once, so that value_fingerprint can start from a copy of this state.
void PiiScanKey::derive(const Digest32& key) {
  fingerprint_ = Blake3Hasher(key);
  fingerprint_.update(kPrivacyDomain);
}

// Works on a copy, which leaves the primed state unchanged for the next cell, and wipes that copy
// since it holds the key too. The result has 74 characters: the 10 of the prefix and 64 hex
// digits.
std::string PiiScanKey::value_fingerprint(std::string_view cell_text) const {
  Blake3Hasher hasher = fingerprint_;
  hasher.update(cell_text);
  std::string text(kFingerprintPrefix);
  text += hex_lower(hasher.finalize());
  wipe_secret(&hasher, sizeof hasher);
  return text;
}

JsonValue scan_pii(arrow::StreamReader reader, uint64_t max_findings, const PiiScanKey& key) {
  const arrow::Schema& schema = *reader.schema();
  std::array<uint64_t, kPiiKindNames.size()> counts{};
  uint64_t finding_count = 0;
  uint64_t scanned_rows = 0;
  std::vector<Finding> findings;
  std::string buffer;
  std::vector<CellText> columns;
  columns.reserve(schema.fields.size());
  for (const arrow::Field& field : schema.fields) columns.emplace_back(field.type);
  while (std::optional<arrow::RecordBatch> batch = reader.next()) {
    // The CellText objects were built from the first schema and would read columns of another type
    // wrongly.
    if (&batch->schema() != &schema && !arrow::equal_schemas(batch->schema(), schema, true)) {
      throw EngineError::schema_mismatch("record batch schema changed during PII scanning");
    }
    for (size_t k = 0; k < columns.size(); ++k) columns[k].start_batch(batch->column(static_cast<int64_t>(k)));
    const int64_t rows = batch->num_rows();
    for (int64_t row = 0; row < rows; ++row) {
      for (size_t k = 0; k < columns.size(); ++k) {
        const CellText& column = columns[k];
        if (!column.is_valid(row)) continue;
        const std::string_view text = column.text(row, buffer);
        // Detection sees the trimmed text while the fingerprint below takes the whole cell, so the
        // same address with and without a leading space gives two fingerprints.
        const std::optional<PiiMatch> match = detect_pii(trim_white_space(text), column.numeric());
        if (!match.has_value()) continue;
        ++counts[static_cast<size_t>(match->kind)];
        ++finding_count;
        // The limit bounds the retained findings and not the counts above; matches beyond it are
        // not fingerprinted.
        if (findings.size() < max_findings) {
          // Rows are numbered from 0 across batches: row 5 of a batch that follows 1000 rows is
          // 1005.
          findings.push_back({k, scanned_rows + static_cast<uint64_t>(row), *match, key.value_fingerprint(text)});
        }
      }
    }
    // Added after the batch's rows, as their numbers are offsets from the old total.
    scanned_rows += static_cast<uint64_t>(rows);
  }

  JsonValue result = JsonValue::object();
  JsonValue by_kind = JsonValue::object();
  for (size_t i = 0; i < counts.size(); ++i) {
    // Kinds without a match are left out. The names are looked up by enum value, so PiiKind and
    // kPiiKindNames must keep the same order.
    if (counts[i] > 0) by_kind.set(std::string(kPiiKindNames[i]), JsonValue::number(counts[i]));
  }
  const uint64_t retained = findings.size();
  JsonValue items = JsonValue::array();
  items.reserve(findings.size());
  for (Finding& f : findings) {
    JsonValue item = JsonValue::object();
    item.set("column", JsonValue::string(schema.fields[f.column].name));
    item.set("confidence", JsonValue::string(std::string(kPiiConfidenceNames[static_cast<size_t>(f.match.confidence)])));
    item.set("kind", JsonValue::string(std::string(kPiiKindNames[static_cast<size_t>(f.match.kind)])));
    item.set("row", JsonValue::number(f.row));
    // Moves the fingerprint out, so `findings` must not be read for it after this loop.
    item.set("value_fingerprint", JsonValue::string(std::move(f.fingerprint)));
    items.push_back(std::move(item));
  }
  result.set("counts_by_kind", std::move(by_kind));
  result.set("detected", JsonValue::boolean(finding_count > 0));
  result.set("finding_count", JsonValue::number(finding_count));
  result.set("findings", std::move(items));
  result.set("fingerprint_mode",
             JsonValue::string(key.mode() == PiiFingerprintMode::Stable ? "stable" : "unlinkable"));
  result.set("key_id", JsonValue::string(key.key_id()));
  result.set("scanned_rows", JsonValue::number(scanned_rows));
  // With max_findings 100 and 250 matches, 100 are retained and this is true.
  result.set("truncated", JsonValue::boolean(retained < finding_count));
  return result;
}

}  // namespace qv
