// Scalar arguments of the module functions: texts and unsigned 64-bit integers, with their defaults.
//
// An omitted argument (a NULL slot) takes the default; only the `optional_` forms also take None as absent,
// an explicit None elsewhere is refused like any other value of the wrong type. Failures raise the
// interpreter's TypeError or OverflowError with the note "while processing '<parameter>'" and throw
// ErrorAlreadySet. Need the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "python/py.h"

namespace qv::py {

//! A `str` argument as UTF-8.
std::string text_argument(PyObject* object, const char* parameter, const char* fallback);
//! A `str` argument or None.
std::optional<std::string> optional_text_argument(PyObject* object, const char* parameter);
//! An `int` in 0 .. 2^64 - 1.
uint64_t u64_argument(PyObject* object, const char* parameter, uint64_t fallback);
//! An `int` in 0 .. 2^64 - 1, or None.
std::optional<uint64_t> optional_u64_argument(PyObject* object, const char* parameter);

}  // namespace qv::py
