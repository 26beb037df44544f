// Scalar arguments of the module functions: texts, unsigned 64-bit integers, booleans and floats.
//
// Each reader takes the slot the binder filled (NULL when the parameter was omitted) and returns the native
// value or the default. A value of the wrong kind raises the interpreter's TypeError or OverflowError with the
// note "while processing '<parameter>'" and throws ErrorAlreadySet. The `optional_` readers take None like an
// omitted argument; the others refuse None as a value of the wrong kind. All of them need the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "python/py.h"

namespace qv::py {

//! A str, as UTF-8; anything else is refused with "'<type>' object is not an instance of 'str'".
std::string text_argument(PyObject* object, const char* parameter, std::string_view default_value);
std::optional<std::string> optional_text_argument(PyObject* object, const char* parameter);

//! An int from 0 to 2^64 - 1 (bool counts as an int, as everywhere in Python).
uint64_t u64_argument(PyObject* object, const char* parameter, uint64_t default_value);
std::optional<uint64_t> optional_u64_argument(PyObject* object, const char* parameter);

//! Exactly True or False; anything else is refused with "'<type>' object is not an instance of 'bool'".
bool bool_argument(PyObject* object, const char* parameter, bool default_value);

//! Anything the interpreter's float conversion accepts (float, int, objects with __float__ or __index__).
double float_argument(PyObject* object, const char* parameter, double default_value);

}  // namespace qv::py
