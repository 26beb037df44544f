// Conversion of a result document (a JsonValue) into plain Python objects.
//
// null -> None, booleans -> bool, strings -> str, arrays -> list, objects -> dict whose keys are inserted in the
// value's member order (ascending bytes of the UTF-8 names, at every level). A number becomes, decided on its
// decimal text: an int when the text is a signed 64-bit integer, else an int when it is an unsigned 64-bit
// integer (a leading "+" allowed), else a float when it converts to a finite double; any other number fails the
// whole conversion with InvalidContract "serialized result contains an unsupported JSON number".
//
// The value is read where it is (a parsed document is compact, so a copy or a piecewise release would save
// little) and released once the conversion is done. The walk keeps an explicit stack, so the depth of the
// document costs heap, not C stack. Needs the interpreter lock.
#pragma once

#include "json/value.h"
#include "python/py.h"

namespace qv::py {

//! A new reference to the Python form of `value`. Throws EngineError for an unsupported number (nothing of the
//! partial result survives) and ErrorAlreadySet when the interpreter refuses to create an object.
PyObject* json_to_python(JsonValue value);

}  // namespace qv::py
