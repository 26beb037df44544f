// Stream and list arguments: how Python objects become native stream readers and lists.
//
// A stream argument is an object with `__arrow_c_stream__` (always preferred; it must return a capsule named
// "arrow_array_stream") or an instance of pyarrow's RecordBatchReader, exported through `_export_to_c`. The
// stream is moved out of the capsule at once (the capsule keeps zeros and releases nothing) and the reader asks
// for the schema before returning. List parameters accept any sequence except a str (list, tuple, ...), refuse
// other iterables such as generators, and release the readers already made when a later item fails.
//
// Every function needs the interpreter lock, throws ErrorAlreadySet with a Python exception set on failure,
// and the functions that name a parameter attach the note "while processing '<parameter>'" (Python >= 3.11).
// The readers they return are owned by the calling module function and released when it drops them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "arrow/stream_reader.h"
#include "python/py.h"

namespace qv::py {

using NamedReader = std::pair<std::string, arrow::StreamReader>;

//! One stream; `parameter` names it only in the released-stream refusal. No note is attached.
arrow::StreamReader import_arrow_stream(PyObject* object, const char* parameter);

//! One single-stream parameter such as `source`: import_arrow_stream plus the note.
arrow::StreamReader import_stream_argument(PyObject* object, const char* parameter);

//! The `sources` list.
std::vector<arrow::StreamReader> extract_sources(PyObject* object);

//! The `references` list of (name, stream) tuples; `object` NULL (omitted) gives an empty list.
std::vector<NamedReader> extract_references(PyObject* object);

//! A list-of-str parameter such as `keys` or `column_names`, with the sequence rules of `sources`.
std::vector<std::string> extract_text_list(PyObject* object, const char* parameter);

//! A str parameter (a str subclass counts) as UTF-8 text, with the note naming the parameter on failure.
std::string extract_text_argument(PyObject* object, const char* parameter);

//! Attaches "while processing '<parameter>'" to the exception being raised, through its add_note method; an
//! interpreter without notes leaves the exception as it is.
void add_parameter_note(const char* parameter);

}  // namespace qv::py
