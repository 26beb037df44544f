/*
 * Turns values into canonical JSON: no whitespace, object members ordered by the UTF-16 code units
 * of their names, and numbers in ECMAScript form. A caller opens a map, then gives a key, a value
 * and a value end for every member, then closes the map; array brackets and commas go straight to
 * the sink. Member texts are held in their object until it closes, because only then is their
 * order known. canonical_write_value drives the same steps from a JsonValue, bypassing the holding
 * where the order already fits. The field functions build fixed evidence objects on top, and the
 * digest functions hash finished text behind a domain.
 */
#include "json/canonical.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "base/error.h"
#include "text/decimal_double.h"
#include "text/ecmascript_number.h"
#include "text/utf8.h"

namespace qv {
namespace {

// Raises the kind of error that canonical_receipt_bytes catches and turns into another; a
// std::logic_error, used for calls made out of order, passes through it.
[[noreturn]] void fail(const char* message) { throw EngineError::json(message); }

constexpr char kHex[] = "0123456789abcdef";

// Writes the member `name` whose value is an object with the members that `members` writes.
template <class Members>
void object_member(CanonicalWriter& writer, std::string_view name, Members&& members) {
  // The member opens before its map and ends after it, so that the closed map's text lands in this
  // member. If members() throws, both stay open and take_bytes refuses the document.
  canonical_object_key(writer, name);
  canonical_begin_map(writer);
  members();
  canonical_end_map(writer);
  canonical_object_value_end(writer);
}

// The check runs before anything is appended, so a refused value leaves `out` as it was.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) fail("NaN and +/-Infinity are not permitted in JSON");
  out += ecmascript_number(value);
}

}  // namespace

// Bytes that need no escape are copied in runs, not one by one. For the three bytes a"b, the quote
// at index 1 flushes "a", writes \" and sets run to 2, and the final append copies "b". On invalid
// UTF-8 it throws with the opening quote, and perhaps part of the text, already in `out`.
void append_canonical_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Sequences beyond ASCII are checked but not escaped: skipping their whole length leaves them
    // in the current run.
    if (c >= 0x80) {
      const Utf8Step step = decode_utf8(text, i);
      if (step.length == 0) fail("Invalid UTF8 sequence");
      i += step.length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text, run, i - run);
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out += "u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

// The number of bytes append_canonical_string writes for valid text, both quotes included. The
// letter a, a newline and the byte 0x01 give 2 + 1 + 2 + 6 = 11. UTF-8 is not checked, so text
// that the writing function refuses still gets a length. The escape cases here must match that
// function's switch.
uint64_t canonical_string_length(std::string_view text) {
  uint64_t length = 2;
  for (unsigned char c : text) {
    if (c >= 0x20 && c != '"' && c != '\\') {
      length += 1;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      length += 2;
    } else {
      length += 6;
    }
  }
  return length;
}

// Refuses while an object or member is open, since held member texts would be missing from the
// output. The text is moved out, not copied.
std::string CanonicalWriter::take_bytes() {
  if (!objects_.empty() || !open_members_.empty()) throw std::logic_error("canonical document taken while open");
  return std::move(output_);
}

void canonical_begin_map(CanonicalWriter& writer) {
  // Remembers how many members were open around this object, so that its own can be told from
  // those outside. A map nested in one open member records 1, and canonical_object_value_end
  // refuses until a second is open.
  writer.objects_.push_back({{}, writer.open_members_.size()});
}

// The name is kept in two forms: UTF-16 as the key to sort by, and escaped at the head of the
// member's text, where the value follows. The member is built in full before it is pushed, so a
// refused name leaves the writer unchanged.
void canonical_object_key(CanonicalWriter& writer, std::string_view name) {
  if (writer.objects_.empty()) throw std::logic_error("canonical member outside an object");
  CanonicalWriter::OpenMember member;
  if (!utf8_to_utf16(name, member.sort_key)) fail("Invalid UTF8 sequence");
  // A name without escapes takes its size plus 3 for quotes and colon, which leaves 13 bytes for a
  // short value.
  member.text.reserve(name.size() + 16);
  append_canonical_string(member.text, name);
  member.text.push_back(':');
  writer.open_members_.push_back(std::move(member));
}

void canonical_object_value_end(CanonicalWriter& writer) {
  if (writer.objects_.empty()) fail("end_object_value called before start_object");
  CanonicalWriter::OpenObject& object = writer.objects_.back();
  if (writer.open_members_.size() <= object.open_members_below) {
    fail("end_object_value called before begin_object_value");
  }
  CanonicalWriter::OpenMember& member = writer.open_members_.back();
  // try_emplace keeps the member already filed under an equal name: the first written wins.
  object.members.try_emplace(std::move(member.sort_key), std::move(member.text));
  writer.open_members_.pop_back();
}

// Joins the held members inside braces and appends the result to the sink, which for a nested
// object is the text of the member around it. An object without members gives {}.
void canonical_end_map(CanonicalWriter& writer) {
  if (writer.objects_.empty()) fail("end_object called before start_object");
  CanonicalWriter::OpenObject object = std::move(writer.objects_.back());
  writer.objects_.pop_back();
  // A member still open has not been filed in object.members, so closing now would silently drop
  // it.
  if (writer.open_members_.size() > object.open_members_below) {
    throw std::logic_error("canonical object closed while a member is open");
  }
  // std::u16string compares char16_t code units as unsigned values, shorter prefix first.
  std::string& out = writer.sink();
  out.push_back('{');
  bool first = true;
  // Each text already holds the name, the colon and the value; the key has served only to order
  // them.
  for (auto& [key, text] : object.members) {
    if (!first) out.push_back(',');
    first = false;
    out += text;
  }
  out.push_back('}');
}

// Elements keep the order in which they are written, so nothing is held back. The caller places
// the commas and matches the brackets; these functions do not check either.
void canonical_begin_array(CanonicalWriter& writer) { writer.sink().push_back('['); }
void canonical_comma(CanonicalWriter& writer) { writer.sink().push_back(','); }
void canonical_end_array(CanonicalWriter& writer) { writer.sink().push_back(']'); }

void canonical_write_null(CanonicalWriter& writer) { writer.sink() += "null"; }
void canonical_write_bool(CanonicalWriter& writer, bool value) { writer.sink() += value ? "true" : "false"; }
void canonical_write_str(CanonicalWriter& writer, std::string_view text) { append_canonical_string(writer.sink(), text); }
// Integers pass through a double like every other number here: exact up to 2^53, rounded to the
// nearest double above, so 2^53 + 1 is written as 9007199254740992.
void canonical_write_u64(CanonicalWriter& writer, uint64_t value) {
  append_double(writer.sink(), static_cast<double>(value));
}
// Parsing and writing again gives equal values one spelling: 1.0 and 1e0 both become 1.
void canonical_write_number_text(CanonicalWriter& writer, std::string_view text) {
  std::optional<double> value = parse_decimal_double(text);
  if (!value) fail("number text cannot be parsed as a double");
  append_double(writer.sink(), *value);
}

namespace {

// Whether an object's members, already in byte order of their names and each name once, are also in canonical
// order, so that they can be written as they stand: byte order is code point order, which is UTF-16 order for
// every code point below U+E000, and a name holding none from U+E000 up has no byte of 0xEE or above. This spares
// the writer's ordered set of member texts: canonical JSON of the module's documents takes half the time or less
// (bench_json_speed, a report with 100 findings: 105 us without, 47 us with).
bool in_canonical_order(const JsonMembers& members) {
  // U+FFFD and U+1F600 show the difference: their UTF-8 starts with 0xEF and 0xF0, but their
  // UTF-16 with 0xFFFD and 0xD83D, so the two orders disagree. A single such byte sends the object
  // down the sorting path, even where the order would have matched.
  for (const JsonMember& member : members) {
    for (const char c : member.name()) {
      if (static_cast<unsigned char>(c) >= 0xEE) return false;
    }
  }
  return true;
}

}  // namespace

// Walks the tree with a stack of its own instead of recursion, so deep nesting uses heap memory
// and not the call stack. Each turn of the loop advances the innermost open container by one
// element or member, or closes it.
void canonical_write_value(CanonicalWriter& writer, const JsonValue& root) {
  struct Frame {
    const JsonValue* node;
    size_t index = 0;  // the next element or member
    // Set while a member's value has been started but the member not yet ended. A container value
    // finishes in later turns, so the end has to wait until this frame is on top again.
    bool member_open = false;
    bool as_they_stand = false;  // an object written in its own order, straight into the sink
  };
  std::vector<Frame> stack;
  // Writes a scalar at once; opens a container and leaves its elements to the loop.
  auto write = [&](const JsonValue& value) {
    switch (value.kind()) {
      case JsonValue::Kind::Null: canonical_write_null(writer); break;
      case JsonValue::Kind::Bool: canonical_write_bool(writer, value.as_bool()); break;
      case JsonValue::Kind::Number: canonical_write_number_text(writer, value.number_text()); break;
      case JsonValue::Kind::String: canonical_write_str(writer, value.as_string()); break;
      case JsonValue::Kind::Array:
        canonical_begin_array(writer);
        stack.push_back({&value, 0, false, false});
        break;
      case JsonValue::Kind::Object:
        // An object written as it stands is never opened in the writer: its braces go directly to
        // the sink, and its members must not go through canonical_object_key.
        if (in_canonical_order(value.as_object())) {
          writer.sink().push_back('{');
          stack.push_back({&value, 0, false, true});
        } else {
          canonical_begin_map(writer);
          stack.push_back({&value, 0, false, false});
        }
        break;
    }
  };
  // A scalar root is complete after this call, with the stack empty and the loop skipped.
  write(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.node->is_array()) {
      const JsonValue::Items items = frame.node->as_array();
      if (frame.index == items.size()) {
        canonical_end_array(writer);
        stack.pop_back();
        continue;
      }
      if (frame.index > 0) canonical_comma(writer);
      write(items[frame.index++]);  // may grow the stack: `frame` is not used after this
      continue;
    }
    const JsonMembers members = frame.node->as_object();
    if (frame.as_they_stand) {
      // No member is opened on this path, so there is none to end on the next turn; the index is
      // all that must be remembered.
      std::string& out = writer.sink();
      if (frame.index == members.size()) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (frame.index > 0) out.push_back(',');
      const auto& [name, value] = members[frame.index++];
      append_canonical_string(out, name);  // refuses a name that is not UTF-8 as canonical_object_key would
      out.push_back(':');
      write(value);
      continue;
    }
    // Back on top, so the previous member's value is complete and can be filed before the next key
    // or the end of the map.
    if (frame.member_open) {
      canonical_object_value_end(writer);
      frame.member_open = false;
    }
    if (frame.index == members.size()) {
      canonical_end_map(writer);
      stack.pop_back();
      continue;
    }
    const auto& [name, value] = members[frame.index++];
    // Must be set before write(), which may push a frame and move the stack's storage, leaving
    // `frame` dangling.
    frame.member_open = true;
    canonical_object_key(writer, name);
    write(value);
  }
}

std::string canonical_json_bytes(const JsonValue& value) {
  CanonicalWriter writer;
  canonical_write_value(writer, value);
  return writer.take_bytes();
}

// The order of the three calls matters: the key opens the member, the value is appended to its
// text, and the end files it in the enclosing object, which must already be open.
void canonical_str_field(CanonicalWriter& writer, std::string_view name, std::string_view text) {
  canonical_object_key(writer, name);
  canonical_write_str(writer, text);
  canonical_object_value_end(writer);
}

void canonical_u64_field(CanonicalWriter& writer, std::string_view name, uint64_t value) {
  canonical_object_key(writer, name);
  canonical_write_u64(writer, value);
  canonical_object_value_end(writer);
}

void canonical_bool_field(CanonicalWriter& writer, std::string_view name, bool value) {
  canonical_object_key(writer, name);
  canonical_write_bool(writer, value);
  canonical_object_value_end(writer);
}

// Writes the digest as an array of byte values, not as hex text: bytes 0x0a and 0xff appear as
// [10,255].
void canonical_digest_field(CanonicalWriter& writer, std::string_view name, const Digest32& digest) {
  canonical_object_key(writer, name);
  canonical_begin_array(writer);
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) canonical_comma(writer);
    canonical_write_u64(writer, digest[i]);
  }
  canonical_end_array(writer);
  canonical_object_value_end(writer);
}

// The whole tree becomes the value of one member; canonical_write_value leaves nothing open behind
// it, so the end that follows closes "report" itself.
void canonical_report_field(CanonicalWriter& writer, const JsonValue& report) {
  canonical_object_key(writer, "report");
  canonical_write_value(writer, report);
  canonical_object_value_end(writer);
}

void canonical_fingerprint_version_field(CanonicalWriter& writer, FingerprintVersion version) {
  canonical_str_field(writer, "fingerprint_version", fingerprint_version_text(version));
}

void canonical_schema_field(CanonicalWriter& writer) {
  canonical_str_field(writer, "schema", "quorvalent.evidence.v2");
}

void canonical_engine_field(CanonicalWriter& writer, std::string_view name, std::string_view version) {
  object_member(writer, "engine", [&] {
    canonical_str_field(writer, "name", name);
    canonical_str_field(writer, "version", version);
  });
}

// The order of these calls does not show in the output, which sorts by name: fingerprint_digest,
// fingerprint_version, rows. The same holds for the other objects built through object_member.
void canonical_dataset_field(CanonicalWriter& writer, FingerprintVersion version,
                             const Digest32& fingerprint_digest, uint64_t rows) {
  object_member(writer, "dataset", [&] {
    canonical_fingerprint_version_field(writer, version);
    canonical_digest_field(writer, "fingerprint_digest", fingerprint_digest);
    canonical_u64_field(writer, "rows", rows);
  });
}

void canonical_resources_field(CanonicalWriter& writer, const ResourceLimits& limits) {
  object_member(writer, "resources", [&] {
    canonical_u64_field(writer, "max_memory_bytes", limits.max_memory_bytes);
    canonical_u64_field(writer, "max_temp_bytes", limits.max_temp_bytes);
    canonical_u64_field(writer, "max_output_records", limits.max_output_records);
    canonical_u64_field(writer, "max_samples", limits.max_samples);
  });
}

void canonical_execution_field(CanonicalWriter& writer, std::string_view operation, const ResourceLimits& limits) {
  object_member(writer, "execution", [&] {
    canonical_str_field(writer, "operation", operation);
    canonical_resources_field(writer, limits);
  });
}

void canonical_result_field(CanonicalWriter& writer, const EvidenceResultFields& result) {
  object_member(writer, "result", [&] {
    canonical_bool_field(writer, "valid", result.valid);
    canonical_u64_field(writer, "violation_count", result.violation_count);
    canonical_u64_field(writer, "output_records", result.output_records);
    canonical_bool_field(writer, "truncated", result.truncated);
    canonical_str_field(writer, "result_digest", result.result_digest);
    canonical_str_field(writer, "report_digest", result.report_digest);
    canonical_str_field(writer, "findings_digest", result.findings_digest);
    canonical_str_field(writer, "metrics_digest", result.metrics_digest);
  });
}

// Adds its members to whatever object the caller has open, and throws std::logic_error when there
// is none. Since the first of two equal names wins, a member the caller wrote earlier under one of
// these names is kept.
void canonical_evidence_members(CanonicalWriter& writer, const EvidenceHeadFields& head) {
  canonical_schema_field(writer);
  canonical_dataset_field(writer, head.fingerprint_version, head.fingerprint_digest, head.rows);
  canonical_str_field(writer, "contract_source_digest", head.contract_source_digest);
  canonical_str_field(writer, "compiled_plan_digest", head.compiled_plan_digest);
  canonical_str_field(writer, "schema_digest", head.schema_digest);
  canonical_engine_field(writer, head.engine_name, head.engine_version);
  canonical_execution_field(writer, head.operation, head.resources);
  canonical_result_field(writer, head.result);
}

void canonical_evidence_head(CanonicalWriter& writer, const EvidenceHeadFields& head) {
  object_member(writer, "evidence", [&] {
    canonical_evidence_members(writer, head);
  });
}

// The domain's closing NUL marks where it ends, so that domain "a" with text "bc" and domain "ab"
// with text "c" hash differently. A string_view made from a plain literal stops before the NUL, so
// callers must give the length explicitly. The prefix is put before the hex text and is not
// hashed.
std::string digest_canonical_bytes(std::string_view prefix, std::string_view domain, std::string_view canonical) {
  if (domain.empty() || domain.back() != '\0') throw std::logic_error("digest domain without its NUL byte");
  Blake3Hasher hasher;
  hasher.update(domain);
  hasher.update(canonical);
  std::string text(prefix);
  text += hex_lower(hasher.finalize());
  return text;
}

// Keeps the message but changes the kind of error, so a value that has no canonical form is
// reported as an invalid receipt.
std::string canonical_receipt_bytes(const JsonValue& value) {
  try {
    return canonical_json_bytes(value);
  } catch (const EngineError& error) {
    throw EngineError::invalid_receipt(error_message(error));
  }
}

std::string digest_canonical_json(std::string_view prefix, std::string_view domain, const JsonValue& value) {
  return digest_canonical_bytes(prefix, domain, canonical_receipt_bytes(value));
}

// The JsonValue counterpart of canonical_resources_field: the four names must stay the same in
// both if the tree and the direct writer are to give the same bytes.
void put_resource_limits(JsonValue& object, const ResourceLimits& limits) {
  JsonValue resources = JsonValue::object();
  resources.set("max_memory_bytes", JsonValue::number(limits.max_memory_bytes));
  resources.set("max_temp_bytes", JsonValue::number(limits.max_temp_bytes));
  resources.set("max_output_records", JsonValue::number(limits.max_output_records));
  resources.set("max_samples", JsonValue::number(limits.max_samples));
  object.set("resources", std::move(resources));
}

}  // namespace qv
