/*
 * Fills a Python module object with the functions of a static table, the exception classes and the
 * version string. `init_module` walks the table through `add_function`, then calls
 * `add_exception_attributes`, then sets `__version__`. Each public name is also appended to the
 * module's `__all__`, so the order of these steps is the order of that list. A failing step throws
 * `ErrorAlreadySet` with the Python error set, and the caller of `init_module` receives -1. Names
 * added before the failure stay on the module.
 */
#include "python/module.h"

#include "python/entry.h"
#include "python/exceptions.h"
#include "python/functions.h"

namespace qv::py {
namespace {

// Flags of the module functions. METH_STATIC is kept as part of the published table; NOTE: bodies never rely on
// their `self` argument.
constexpr int kFastcallFlags = METH_FASTCALL | METH_STATIC | METH_KEYWORDS;  // 0x00A2
// The two flag sets select different C signatures: these functions get `(module, unused)`, the
// others an argument array, its count and the keyword names.
constexpr int kNoArgsFlags = METH_STATIC | METH_NOARGS;     // 0x0024

// The function table, in the order `init_module` adds the functions. Each subsystem adds its entries here as
// it lands.
template <FastcallFunction Function>
constexpr PyCFunction as_method() {
  // The cast erases the real signature, and Python picks the one to call from the flags alone. An
  // entry made with `as_method` must therefore carry `kFastcallFlags`; with `kNoArgsFlags` the
  // function would be called with too few arguments. The template parameter type still rejects a
  // function of another signature at compile time.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

// Function objects keep a pointer to their entry, so the table must live as long as the process.
// In each doc text the part before `--` must begin with the function's own name: Python takes it
// as `__text_signature__`, and what follows the blank line as `__doc__`. For `fingerprint_arrow`
// that gives the signature `(source, version="v1")` and an empty doc. The signature is display
// only, so a changed parameter or default in a function body must be repeated here. The null entry
// at the end stops the loop in `init_module`.
PyMethodDef g_functions[] = {
    {"profile_arrow", as_method<profile_arrow>(), kFastcallFlags,
     "profile_arrow(source, distinct=\"none\", row_count_hint=None, max_memory_bytes=..., max_temp_bytes=...)\n--\n\n"},
    {"suggest_arrow", as_method<suggest_arrow>(), kFastcallFlags,
     "suggest_arrow(source, infer_uniqueness=False, infer_categories=False, max_categories=20, "
     "infer_required=False, infer_ranges=True, range_tolerance=0.0, infer_row_count=True, row_count_hint=None, "
     "max_memory_bytes=..., max_temp_bytes=...)\n--\n\n"},
    {"fingerprint_arrow", as_method<fingerprint_arrow>(), kFastcallFlags, "fingerprint_arrow(source, version=\"v1\")\n--\n\n"},
    {"benchmark_fingerprint_arrow", as_method<benchmark_fingerprint_arrow>(), kFastcallFlags,
     "benchmark_fingerprint_arrow(source, version=\"v1\")\n--\n\n"},
    {"check_arrow", as_method<check_arrow>(), kFastcallFlags,
     "check_arrow(source, contract_json, row_count_hint=None, max_memory_bytes=..., max_temp_bytes=..., "
     "max_output_records=..., max_samples=..., threads=None, references=...)\n--\n\n"},
    {"benchmark_check_arrow", as_method<benchmark_check_arrow>(), kFastcallFlags,
     "benchmark_check_arrow(source, contract_json, row_count_hint=None, max_memory_bytes=..., "
     "max_temp_bytes=...)\n--\n\n"
     "Internal release-gate hook: compile outside the timer, then measure exactly\n"
     "the same native execution path used by `check_arrow`."},
    {"check_partitions_arrow", as_method<check_partitions_arrow>(), kFastcallFlags,
     "check_partitions_arrow(sources, contract_json, max_memory_bytes=..., max_temp_bytes=..., "
     "max_output_records=..., max_samples=..., threads=None, references=...)\n--\n\n"},
    {"check_partitions_with_evidence_arrow", as_method<check_partitions_with_evidence_arrow>(), kFastcallFlags,
     "check_partitions_with_evidence_arrow(sources, contract_json, max_memory_bytes=..., max_temp_bytes=..., "
     "max_output_records=..., max_samples=..., threads=None, references=...)\n--\n\n"},
    {"check_with_evidence_arrow", as_method<check_with_evidence_arrow>(), kFastcallFlags,
     "check_with_evidence_arrow(source, contract_json, row_count_hint=None, max_memory_bytes=..., "
     "max_temp_bytes=..., max_output_records=..., max_samples=..., threads=None, references=...)\n--\n\n"},
    {"assemble_evidence_unchecked_arrow", as_method<assemble_evidence_unchecked_arrow>(), kFastcallFlags,
     "assemble_evidence_unchecked_arrow(source, contract_json, report_json)\n--\n\n"},
    {"validate_arrow", as_method<validate_arrow>(), kFastcallFlags,
     "validate_arrow(source, contract_json, row_count_hint=None, max_memory_bytes=..., max_temp_bytes=..., "
     "max_output_records=..., max_samples=..., references=...)\n--\n\n"},
    {"validate_fast_arrow", as_method<validate_fast_arrow>(), kFastcallFlags,
     "validate_fast_arrow(source, contract_json, row_count_hint=None, max_memory_bytes=..., max_temp_bytes=..., "
     "max_output_records=..., max_samples=..., references=...)\n--\n\n"},
    {"diff_arrow", as_method<diff_arrow>(), kFastcallFlags,
     "diff_arrow(before, after, keys, max_memory_bytes=..., max_temp_bytes=..., max_output_records=..., "
     "max_samples=..., output_path=None, output_format=\"jsonl\", before_row_count_hint=None, "
     "after_row_count_hint=None, input_bytes_hint=None, spill=\"auto\")\n--\n\n"},
    {"scan_pii_arrow", as_method<scan_pii_arrow>(), kFastcallFlags,
     "scan_pii_arrow(source, max_findings=100, fingerprint_mode=\"unlinkable\", fingerprint_key=None, "
     "key_id=None)\n--\n\n"},
    {"detect_leakage_arrow", as_method<detect_leakage_arrow>(), kFastcallFlags,
     "detect_leakage_arrow(train, test, keys, max_samples=20, max_memory_bytes=..., max_temp_bytes=...)\n--\n\n"},
    {"review_html_json", as_method<review_html_json>(), kFastcallFlags,
     "review_html_json(report_json, evidence_json, contract_json, label, column_names)\n--\n\n"
     "Render the offline HTML review from a report, evidence and contract.\n"
     "\n"
     "The documents arrive as JSON so Python and the browser feed the one renderer\n"
     "the same bytes rather than each shaping the input its own way."},
    {"review_markdown_json", as_method<review_markdown_json>(), kFastcallFlags,
     "review_markdown_json(report_json, evidence_json, label, column_names)\n--\n\n"
     "Render the Markdown CI summary from the same report and evidence."},
    {"generate_signing_keypair", generate_signing_keypair, kNoArgsFlags, "generate_signing_keypair()\n--\n\n"},
    {"sign_quorv_receipt", as_method<sign_quorv_receipt>(), kFastcallFlags,
     "sign_quorv_receipt(report_json, private_key)\n--\n\n"},
    {"sign_evidence_receipt", as_method<sign_evidence_receipt>(), kFastcallFlags,
     "sign_evidence_receipt(evidence_json, private_key)\n--\n\n"},
    {"verify_quorv_receipt", as_method<verify_quorv_receipt>(), kFastcallFlags, "verify_quorv_receipt(receipt_json)\n--\n\n"},
    {"verify_quorv_receipt_any", as_method<verify_quorv_receipt_any>(), kFastcallFlags,
     "verify_quorv_receipt_any(receipt_json, expected_public_key=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Appends `name` to `__all__`, creating the list when the module has none. Existing entries are
// kept and duplicates are not looked for, so initialising the same module twice lists each name
// twice.
void append_to_all(PyObject* module, const char* name) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing attribute means that a list must be made. Any other error from the lookup is
    // passed on, not hidden behind a fresh list.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) throw ErrorAlreadySet{};
    // The new list is attached before anything is appended. The module holds its own reference to
    // the same object, so the append below is visible through the module without setting the
    // attribute again.
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      throw ErrorAlreadySet{};
    }
  }
  // Owns the reference from either path, looked up or newly created, and releases it on the throws
  // below. Before this point the failure path has to release it by hand.
  Ref all_ref(all);
  // `PyList_Append` works on lists only. A module whose `__all__` is a tuple is refused with a
  // clear message.
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    throw ErrorAlreadySet{};
  }
  Ref text = Ref::checked(PyUnicode_FromString(name));
  if (PyList_Append(all, text.get()) < 0) throw ErrorAlreadySet{};
}

// Builds the function object directly because `PyModule_AddFunctions` refuses entries with
// METH_STATIC. `def` is kept by the function, not copied, so it must point to static storage.
void add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::checked(PyObject_GetAttrString(module, "__name__"));
  // The module becomes the `self` argument of each call and the module name becomes the function's
  // `__module__`. The function holds references to both.
  Ref function = Ref::checked(PyCFunction_NewEx(def, module, module_name.get()));
  Ref name_object = Ref::checked(PyObject_GetAttrString(function.get(), "__name__"));
  // The characters belong to `name_object`, which must stay alive until the last use of `name`
  // below.
  const char* name = PyUnicode_AsUTF8AndSize(name_object.get(), nullptr);
  if (name == nullptr) throw ErrorAlreadySet{};
  append_to_all(module, name);
  if (PyObject_SetAttrString(module, name, function.get()) < 0) throw ErrorAlreadySet{};
}

// Publishes eight classes under nine names: `QuorValentCorruptDataError` and `CorruptDataError`
// are the same object, so a handler for either catches both. The attribute name can differ from
// the class's own: `QuorValentError` shows up in tracebacks as `QuorValentException`.
// `InternalFailure` is left out, so it cannot be imported from the module.
void add_exception_attributes(PyObject* module) {
  struct Attribute {
    const char* name;
    ExceptionClass cls;
  };
  static constexpr Attribute kAttributes[] = {
      {"QuorValentError", ExceptionClass::Base},
      {"ContractError", ExceptionClass::Contract},
      {"SchemaError", ExceptionClass::Schema},
      {"ResourceLimitError", ExceptionClass::ResourceLimit},
      {"QuorValentCorruptDataError", ExceptionClass::CorruptData},
      {"CorruptDataError", ExceptionClass::CorruptData},
      {"QuorValentIoError", ExceptionClass::Io},
      {"QuorValentArrowError", ExceptionClass::Arrow},
      {"ReceiptError", ExceptionClass::Receipt},
  };
  for (const Attribute& attribute : kAttributes) {
    // A borrowed reference owned by the cell, so nothing is released here. Setting the attribute
    // gives the module its own. The first module initialised in the process also creates the
    // classes at this point.
    PyObject* cls = exception_class(attribute.cls);
    append_to_all(module, attribute.name);
    if (PyObject_SetAttrString(module, attribute.name, cls) < 0) throw ErrorAlreadySet{};
  }
}

int init_module(PyObject* module) {
  // Checked before any work, so an object that is not a module is left untouched.
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "init_module expects a module object");
    return -1;
  }
  // The steps run inside `guarded` because the helpers report failure by throwing, while this
  // function answers with an int. The None returned on success only tells it apart from the null
  // of a failure, and its reference is dropped below.
  PyObject* ok = guarded([&]() -> PyObject* {
    for (PyMethodDef* def = g_functions; def->ml_name != nullptr; ++def) add_function(module, def);
    add_exception_attributes(module);
    append_to_all(module, "__version__");
    Ref version = Ref::checked(PyUnicode_FromString(kModuleVersion));
    if (PyObject_SetAttrString(module, "__version__", version.get()) < 0) throw ErrorAlreadySet{};
    Py_RETURN_NONE;
  });
  if (ok == nullptr) return -1;
  Py_DECREF(ok);
  return 0;
}

}  // namespace qv::py
