// fingerprint_arrow and benchmark_fingerprint_arrow: the dataset fingerprint of one Arrow stream.
//
// Errors come in the order of the steps: the call's shape, then `source`, then `version` (so a bad version is
// reported before anything is read), then whatever the native pass meets. The pass runs without the
// interpreter lock; the stream is consumed and released inside it.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "encoding/dataset_fingerprint.h"
#include "encoding/fingerprint_stream.h"
#include "json/value.h"
#include "python/binder.h"
#include "python/entry.h"
#include "python/functions.h"
#include "python/json_to_python.h"
#include "python/stream_args.h"

namespace qv::py {
namespace {

constexpr const char* kParameters[] = {"source", "version"};

// The `version` argument as text; only an omitted argument means "v1" (an explicit None is refused).
std::string version_argument(PyObject* object) {
  return object == nullptr ? std::string("v1") : extract_text_argument(object, "version");
}

struct FingerprintCall {
  arrow::StreamReader reader;
  FingerprintVersion version;
};

// Steps shared by both functions: bind, import `source`, take and parse `version`.
FingerprintCall bind_fingerprint_call(const char* function, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  const Signature signature{function, kParameters, 2, 1};
  PyObject* slots[2] = {nullptr, nullptr};
  bind_or_throw(signature, args, nargs, kwnames, slots);
  arrow::StreamReader reader = import_stream_argument(slots[0], "source");
  const std::string version_text = version_argument(slots[1]);
  const FingerprintVersion version = parse_fingerprint_version(version_text);
  return FingerprintCall{std::move(reader), version};
}

}  // namespace

PyObject* fingerprint_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    FingerprintCall call = bind_fingerprint_call("fingerprint_arrow", args, nargs, kwnames);
    const std::string text = without_gil(
        [&] { return format_fingerprint(fingerprint_stream(std::move(call.reader), call.version)); });
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyObject* benchmark_fingerprint_arrow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    FingerprintCall call = bind_fingerprint_call("benchmark_fingerprint_arrow", args, nargs, kwnames);
    auto [fingerprint, elapsed] = without_gil([&] {
      const auto start = std::chrono::steady_clock::now();
      DatasetFingerprint result = fingerprint_stream(std::move(call.reader), call.version);
      const auto end = std::chrono::steady_clock::now();
      return std::pair{result, end - start};
    });
    // steady_clock never goes backwards; the clamp only guards the subtraction. A signed 64-bit count of
    // nanoseconds cannot exceed 2^64 - 1, so no saturation is needed beyond it.
    const int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    JsonValue document = JsonValue::object();
    document.set("fingerprint", JsonValue::string(format_fingerprint(fingerprint)));
    document.set("native_elapsed_ns", JsonValue::number(static_cast<uint64_t>(nanoseconds > 0 ? nanoseconds : 0)));
    return json_to_python(std::move(document));
  });
}

}  // namespace qv::py
