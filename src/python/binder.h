// Argument binding for FASTCALL | KEYWORDS module functions.
//
// Under the limited API there is no fast keyword unpacker, so the binder walks `kwnames` itself. It fills one
// borrowed slot per parameter (NULL for an omitted optional parameter) and refuses a call with the TypeError
// texts that CPython-style binders use. Every parameter may be passed by position or by keyword.
#pragma once

#include <cstddef>
#include <string>

#include "python/py.h"

namespace qv::py {

//! A function's parameter list: the first `required` parameters must be given.
struct Signature {
  const char* function;            //!< the function's name, without parentheses
  const char* const* parameters;   //!< parameter names in order
  size_t count;                    //!< number of parameters
  size_t required;                 //!< number of leading required parameters
};

//! Binds the vector call's arguments into `slots` (count entries, borrowed). Returns false with a TypeError set
//! when the call does not fit the signature.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots);

//! Like bind_arguments, but throws ErrorAlreadySet on failure.
inline void bind_or_throw(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                          PyObject** slots) {
  if (!bind_arguments(signature, args, nargs, kwnames, slots)) throw ErrorAlreadySet{};
}

//! "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
std::string quoted_name_list(const char* const* names, size_t count);

}  // namespace qv::py
