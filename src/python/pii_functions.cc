// scan_pii_arrow: the personal-data scan of one Arrow stream.
//
// The stream is imported first, then the other arguments are converted in the order of the signature; the
// mode and key material are checked and the key derived with the interpreter lock held, and the scan runs
// without it. The native copy of a caller's key text is wiped once the keyed hashers exist.
#include <optional>
#include <string>
#include <utility>

#include "base/secret.h"
#include "python/binder.h"
#include "python/entry.h"
#include "python/functions.h"
#include "python/json_to_python.h"
#include "python/scalar_args.h"
#include "python/stream_args.h"
#include "scan/pii_scan.h"

namespace qv::py {
namespace {

constexpr const char* kParameters[] = {"source", "max_findings", "fingerprint_mode", "fingerprint_key", "key_id"};

struct KeyText {
  std::optional<std::string> text;
  ~KeyText() {
    if (text.has_value()) wipe_secret(*text);
  }
};

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text.has_value()) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

PyObject* scan_pii_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    bind_or_throw(Signature{"scan_pii_arrow", kParameters, 5, 1}, args, nargs, kwnames, slots);
    arrow::StreamReader reader = import_stream_argument(slots[0], "source");
    const uint64_t max_findings = u64_argument(slots[1], "max_findings", 100);
    const std::string mode = text_argument(slots[2], "fingerprint_mode", "unlinkable");
    KeyText fingerprint_key{optional_text_argument(slots[3], "fingerprint_key")};
    const std::optional<std::string> key_id = optional_text_argument(slots[4], "key_id");
    const PiiScanKey key(mode, view_of(fingerprint_key.text), view_of(key_id));
    if (fingerprint_key.text.has_value()) wipe_secret(*fingerprint_key.text);
    JsonValue result = without_gil([&] { return scan_pii(std::move(reader), max_findings, key); });
    return json_to_python(std::move(result));
  });
}

}  // namespace qv::py
