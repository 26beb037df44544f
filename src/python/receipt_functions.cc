// generate_signing_keypair, sign_quorv_receipt, verify_quorv_receipt, sign_evidence_receipt and
// verify_quorv_receipt_any: signing keys, version 1 receipts over reports, version 2 receipts over evidence and
// the verification of either version against an expected signer key.
//
// Arguments are bound and converted with the interpreter lock held; signing and verification then run without
// it, and the result is converted once the lock is back. Key generation is quick and keeps the lock. Native
// copies of private key texts are wiped as soon as the call no longer needs them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/secret.h"
#include "json/value.h"
#include "python/binder.h"
#include "python/entry.h"
#include "python/functions.h"
#include "python/json_to_python.h"
#include "python/scalar_args.h"
#include "receipt/key_text.h"
#include "receipt/receipt_v1.h"
#include "receipt/receipt_v1_verify.h"
#include "receipt/receipt_v2.h"
#include "receipt/receipt_verify.h"

namespace qv::py {
namespace {

// The four tables list parameter names in slot order, and the slots[] indices in the function
// bodies rely on that order.
constexpr const char* kSignParameters[] = {"report_json", "private_key"};
constexpr const char* kVerifyParameters[] = {"receipt_json"};
constexpr const char* kSignEvidenceParameters[] = {"evidence_json", "private_key"};
constexpr const char* kVerifyAnyParameters[] = {"receipt_json", "expected_public_key"};

// A private key text copied out of its str, wiped when the call drops it.
struct PrivateKeyText {
  std::string text;
  // Runs on every exit from the signing call, also when signing or the conversion of the receipt
  // throws, so no path needs a wipe of its own.
  ~PrivateKeyText() { wipe_secret(text); }
};

// The explicit length keeps embedded NULs. PyDict_SetItemString takes its own reference, so
// `value` can drop ours on return. A failed string creation or insertion leaves the Python error
// set and throws ErrorAlreadySet, which the entry guard turns into a NULL return.
void set_text_item(PyObject* dict, const char* key, const std::string& text) {
  Ref value = Ref::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw ErrorAlreadySet{};
}

}  // namespace

PyObject* generate_signing_keypair(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    SigningKeypair pair;
    // The qualification is needed: inside qv::py the plain name finds this wrapper, not the native
    // generator that fills `pair`.
    qv::generate_signing_keypair(pair);
    // Held in a Ref until all three items are in, so a failing insertion frees the dict; release()
    // then hands the single reference to the caller.
    Ref result = Ref::checked(PyDict_New());
    set_text_item(result.get(), "algorithm", "Ed25519");
    set_text_item(result.get(), "private_key", pair.private_key);
    set_text_item(result.get(), "public_key", pair.public_key);
    return result.release();
  });
}

PyObject* sign_quorv_receipt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2] = {nullptr, nullptr};
    bind_or_throw(Signature{"sign_quorv_receipt", kSignParameters, 2, 2}, args, nargs, kwnames, slots);
    // Both texts are copied into native strings because the lambda below runs without the
    // interpreter lock and must not reach into the str objects.
    const std::string report_json = text_argument(slots[0], "report_json", "");
    PrivateKeyText private_key{text_argument(slots[1], "private_key", "")};
    // Signing and building the JSON value both happen without the lock. The lambda borrows the two
    // strings by reference, which works because without_gil returns before this frame ends.
    JsonValue receipt =
        without_gil([&] { return receipt_v1_value(sign_receipt_v1_record(report_json, private_key.text)); });
    return json_to_python(std::move(receipt));
  });
}

PyObject* verify_quorv_receipt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[1] = {nullptr};
    bind_or_throw(Signature{"verify_quorv_receipt", kVerifyParameters, 1, 1}, args, nargs, kwnames, slots);
    const std::string receipt_json = text_argument(slots[0], "receipt_json", "");
    const ReceiptVerification flags = without_gil([&] { return verify_receipt_v1(receipt_json); });
    // Four flags are reported here; `signer_trusted` and `legacy` of the same struct appear only
    // in the result of verify_quorv_receipt_any.
    JsonValue result = JsonValue::object();
    result.set("valid", JsonValue::boolean(flags.valid));
    result.set("signature_valid", JsonValue::boolean(flags.signature_valid));
    result.set("report_hash_matches", JsonValue::boolean(flags.report_hash_matches));
    result.set("schema_supported", JsonValue::boolean(flags.schema_supported));
    return json_to_python(std::move(result));
  });
}

// Follows the steps of sign_quorv_receipt, with the evidence text in place of the report and the
// version 2 signer and converter.
PyObject* sign_evidence_receipt(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2] = {nullptr, nullptr};
    bind_or_throw(Signature{"sign_evidence_receipt", kSignEvidenceParameters, 2, 2}, args, nargs, kwnames, slots);
    const std::string evidence_json = text_argument(slots[0], "evidence_json", "");
    PrivateKeyText private_key{text_argument(slots[1], "private_key", "")};
    JsonValue receipt =
        without_gil([&] { return receipt_v2_to_value(sign_receipt_v2(evidence_json, private_key.text)); });
    return json_to_python(std::move(receipt));
  });
}

PyObject* verify_quorv_receipt_any(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[2] = {nullptr, nullptr};
    // Two parameters, of which only the first is required, so slots[1] may still be null after
    // binding.
    bind_or_throw(Signature{"verify_quorv_receipt_any", kVerifyAnyParameters, 2, 1}, args, nargs, kwnames, slots);
    const std::string receipt_json = text_argument(slots[0], "receipt_json", "");
    // Omitted and None both give nullopt, while an empty str is still a value and reaches the
    // verifier as a key text of length 0.
    const std::optional<std::string> expected = optional_text_argument(slots[1], "expected_public_key");
    const ReceiptVerification flags = without_gil([&] {
      // The view points into `expected`, which lives in the enclosing frame and so outlasts the
      // verification.
      std::optional<std::string_view> key;
      if (expected.has_value()) key = *expected;
      return verify_receipt_any(receipt_json, key);
    });
    JsonValue result = JsonValue::object();
    result.set("valid", JsonValue::boolean(flags.valid));
    result.set("signature_valid", JsonValue::boolean(flags.signature_valid));
    result.set("report_hash_matches", JsonValue::boolean(flags.report_hash_matches));
    result.set("schema_supported", JsonValue::boolean(flags.schema_supported));
    result.set("signer_trusted", JsonValue::boolean(flags.signer_trusted));
    result.set("legacy", JsonValue::boolean(flags.legacy));
    return json_to_python(std::move(result));
  });
}

}  // namespace qv::py
