// Entry points of the module functions, one family per file (for example fingerprint_functions.cc). Each
// function is declared here and listed in the function table of module.cc, in table order.
#pragma once

#include "python/py.h"

namespace qv::py {

// Dataset fingerprints (fingerprint_functions.cc).
PyObject* fingerprint_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* benchmark_fingerprint_arrow(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Review rendering (review_functions.cc).
PyObject* review_html_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* review_markdown_json(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace qv::py
