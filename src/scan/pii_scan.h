// The personal-data scan: every non-null cell of every column of one stream, turned into text and tried by the
// detectors (pii_detectors.h), with no contract. All findings are counted per kind and in total; the first
// `max_findings` are kept, each with a keyed digest of its cell text instead of the text.
//
// The digest key is the caller's (mode "stable": digests link across calls that share the key) or drawn at
// random for the call (mode "unlinkable"). Either way only the keyed hashers built from it are kept: the decoded
// or drawn bytes are wiped as soon as the hashers exist, and the hashers are wiped when the key is dropped. No
// key is ever echoed in a message.
//
// Cells are read in row-major order (rows in stream order, within a row the columns in schema order). Utf8,
// LargeUtf8 and Utf8View values are read in place; every other type is rendered by arrow::ValueDisplay. The
// detectors see the text trimmed of Unicode White_Space; the digest covers the untrimmed text. Memory is one
// batch, the kept findings and five counters; the scan charges no account and writes no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "arrow/stream_reader.h"
#include "hash/blake3.h"
#include "json/value.h"

namespace qv {

enum class PiiFingerprintMode : uint8_t { Stable, Unlinkable };

//! The call's key material, checked and derived before the scan.
class PiiScanKey {
 public:
  //! Checks the mode and key arguments in the fixed order and builds the hashers; refusals are
  //! InvalidContract with the fixed texts (the random source's text when it fails).
  PiiScanKey(std::string_view mode, std::optional<std::string_view> fingerprint_key,
             std::optional<std::string_view> key_id);
  ~PiiScanKey();
  PiiScanKey(const PiiScanKey&) = delete;
  PiiScanKey& operator=(const PiiScanKey&) = delete;

  PiiFingerprintMode mode() const { return mode_; }
  //! The caller's key_id as given, or "run:" and 16 hex digits of the random key's identifier digest.
  const std::string& key_id() const { return key_id_; }
  //! "qv-pii-v2:" and the 64 hex digits of the keyed digest of the domain tag and `cell_text`.
  std::string value_fingerprint(std::string_view cell_text) const;

 private:
  void derive(const Digest32& key);

  PiiFingerprintMode mode_ = PiiFingerprintMode::Unlinkable;
  std::string key_id_;
  Blake3Hasher fingerprint_;  // keyed, already fed with the privacy domain tag
};

//! Scans the stream and returns the result document (members in ascending key order at every level).
JsonValue scan_pii(arrow::StreamReader reader, uint64_t max_findings, const PiiScanKey& key);

}  // namespace qv
