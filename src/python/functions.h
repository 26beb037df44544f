// Entry points of the module functions, one family per file (for example fingerprint_functions.cc). Each
// function is declared here and listed in the function table of module.cc, in table order.
#pragma once

#include "python/py.h"

namespace qv::py {

// Column profile and contract suggestion (profile_functions.cc).
PyObject* profile_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* suggest_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Dataset fingerprints (fingerprint_functions.cc).
PyObject* fingerprint_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* benchmark_fingerprint_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Single-stream checks and their benchmark (check_functions.cc).
PyObject* check_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* benchmark_check_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* validate_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* validate_fast_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A check with its evidence, and evidence for a supplied report (evidence_functions.cc).
PyObject* check_with_evidence_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* assemble_evidence_unchecked_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);

// Partitions of one dataset checked together, with or without their manifest (partition_check_functions.cc).
PyObject* check_partitions_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* check_partitions_with_evidence_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames);

// Signing keys and receipts (receipt_functions.cc).
PyObject* generate_signing_keypair(PyObject* module, PyObject* unused);
PyObject* sign_quorv_receipt(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* verify_quorv_receipt(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sign_evidence_receipt(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* verify_quorv_receipt_any(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Dataset diff (diff_functions.cc).
PyObject* diff_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Personal-data scan (pii_functions.cc).
PyObject* scan_pii_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Train/test leakage (leakage_functions.cc).
PyObject* detect_leakage_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// Review rendering (review_functions.cc).
PyObject* review_html_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* review_markdown_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace qv::py
