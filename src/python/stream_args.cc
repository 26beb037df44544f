/*
 * Converts Python arguments into native Arrow stream readers and text lists, with the interpreter
 * lock held. A stream comes from the object's `__arrow_c_stream__` method or, when it has none,
 * from the export of a pyarrow RecordBatchReader; both paths move the C struct into a local and
 * end in `reader_over`. List arguments are checked for being a sequence and then read item by
 * item. Helpers report failure by setting the Python error and throwing ErrorAlreadySet, to which
 * `with_note` adds the parameter name on the way out.
 */
#include "python/stream_args.h"

#include <algorithm>
#include <cstring>

#include "arrow/c_owner.h"
#include "base/error.h"

namespace qv::py {
namespace {

using arrow::OwnedStream;
using arrow::StreamReader;

constexpr const char* kCapsuleName = "arrow_array_stream";

std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) throw ErrorAlreadySet{};
  return std::string(data, static_cast<size_t>(size));
}

std::string attribute_text(PyObject* object, const char* name) {
  Ref value = Ref::checked(PyObject_GetAttrString(object, name));
  // A non-str value becomes "?" so that the error message being built can still be finished.
  if (!PyUnicode_Check(value.get())) return "?";
  return utf8_of(value.get());
}

// `__qualname__` of the object's type.
std::string type_qualname(PyObject* object) {
  return attribute_text(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__");
}

// module.qualname, the module left out for builtins and __main__.
std::string full_class_name(PyObject* cls) {
  std::string module = attribute_text(cls, "__module__");
  std::string qualname = attribute_text(cls, "__qualname__");
  if (module == "builtins" || module == "__main__") return qualname;
  return module + "." + qualname;
}

[[noreturn]] void raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw ErrorAlreadySet{};
}

// Raises `type(text)` with the exception currently set as its cause.
[[noreturn]] void raise_from_current(PyObject* type, const char* text) {
  PyObject *cause_type, *cause, *cause_tb;
  // Fetching clears the indicator, which must be clear while the new exception is constructed, and
  // hands us three references. Normalising turns the value into an exception instance, as
  // PyException_SetCause requires.
  PyErr_Fetch(&cause_type, &cause, &cause_tb);
  PyErr_NormalizeException(&cause_type, &cause, &cause_tb);
  // The fetched traceback is separate from the instance; without this the cause would be shown
  // without it.
  if (cause_tb != nullptr && cause != nullptr) PyException_SetTraceback(cause, cause_tb);
  Py_XDECREF(cause_type);
  Py_XDECREF(cause_tb);
  Ref error = Ref::checked(PyObject_CallFunction(type, "s", text));
  PyException_SetCause(error.get(), cause);  // steals cause
  PyErr_SetObject(type, error.get());
  throw ErrorAlreadySet{};
}

// The pyarrow RecordBatchReader class, imported on first need and kept for the life of the process.
PyObject* record_batch_reader_class() {
  // Set only after both lookups succeed, so a failed import is tried again on the next call.
  static PyObject* cls = nullptr;
  if (cls != nullptr) return cls;
  Ref module = Ref::checked(PyImport_ImportModule("pyarrow"));
  Ref found = Ref::checked(PyObject_GetAttrString(module.get(), "RecordBatchReader"));
  if (cls == nullptr) cls = found.release();  // the import may have let another thread get here first
  return cls;
}

[[noreturn]] void released_stream(const char* parameter) {
  raise(PyExc_ValueError, std::string("the Arrow stream given for '") + parameter +
                              "' was already released (its release callback is NULL)");
}

// Builds the reader; a stream that cannot give its schema is released and refused with a ValueError.
StreamReader reader_over(ArrowArrayStream* stream) {
  // An engine error becomes a Python error here because `with_note` catches only ErrorAlreadySet
  // and would let an EngineError pass without the note.
  try {
    return StreamReader(stream);
  } catch (const EngineError& error) {
    raise(PyExc_ValueError, error.text());
  }
}

StreamReader import_from_capsule_method(PyObject* method, const char* parameter) {
  Ref capsule = Ref::checked(PyObject_CallNoArgs(method));
  if (!PyCapsule_CheckExact(capsule.get())) {
    // This error is set only to become the cause of the one raised next.
    PyErr_SetString(PyExc_TypeError,
                    ("'" + type_qualname(capsule.get()) + "' object is not an instance of 'PyCapsule'").c_str());
    raise_from_current(PyExc_TypeError, "Expected __arrow_c_stream__ to return a capsule.");
  }
  // Fails with a Python error when the capsule carries another name; that error becomes the cause
  // below.
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.get(), kCapsuleName));
  if (stream == nullptr) {
    raise_from_current(PyExc_TypeError, "Expected __arrow_c_stream__ to return a arrow_array_stream capsule.");
  }
  // A null release callback marks a consumed stream. If an object returns the same capsule twice,
  // the first import leaves zeros in it and the second one stops here.
  if (stream->release == nullptr) released_stream(parameter);
  // The capsule keeps zeros: its destructor finds nothing to release.
  ArrowArrayStream moved;
  // The Arrow C stream interface allows a bitwise move as long as the source is marked released,
  // which the memset does.
  std::memcpy(&moved, stream, sizeof moved);
  std::memset(stream, 0, sizeof *stream);
  return reader_over(&moved);
}

StreamReader import_from_pyarrow_reader(PyObject* object, const char* parameter) {
  PyObject* cls = record_batch_reader_class();
  const int is_reader = PyObject_IsInstance(object, cls);
  if (is_reader < 0) throw ErrorAlreadySet{};
  if (is_reader == 0) {
    raise(PyExc_TypeError, "Expected instance of " + full_class_name(cls) + ", got " +
                               full_class_name(reinterpret_cast<PyObject*>(Py_TYPE(object))));
  }
  ArrowArrayStream exported;
  // Starting from zeros means that an export which fails before writing anything leaves no stray
  // release callback to be called.
  std::memset(&exported, 0, sizeof exported);
  OwnedStream owned;
  {
    Ref address = Ref::checked(PyLong_FromVoidPtr(&exported));
    PyObject* result = PyObject_CallMethod(object, "_export_to_c", "O", address.get());
    // Must come before the result is checked: if the method filled the struct and then raised,
    // `owned` releases the stream while the exception unwinds.
    owned.take(&exported);  // whatever the call left there is ours now
    Ref checked = Ref::checked(result);
  }
  if (owned.empty()) released_stream(parameter);
  ArrowArrayStream moved;
  owned.move_to(&moved);
  return reader_over(&moved);
}

// Refuses a str and anything that is not a sequence, with the texts every list parameter shares.
void check_list_argument(PyObject* object) {
  // A str is itself a sequence, so without this test "abc" would be read as three one-letter
  // items.
  if (PyUnicode_Check(object)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(object)) {
    if (object == Py_None) raise(PyExc_TypeError, "'None' is not an instance of 'Sequence'");
    raise(PyExc_TypeError, "'" + type_qualname(object) + "' object is not an instance of 'Sequence'");
  }
}

// The sequence's length, only to reserve room: a failing query counts as 0, and a claimed length is capped so
// that a sequence lying about its size cannot make us reserve memory it will never fill.
size_t length_hint(PyObject* object) {
  constexpr Py_ssize_t kMaxReserve = 4096;
  const Py_ssize_t length = PySequence_Size(object);
  if (length < 0) {
    // A leftover error would make the end of the iteration in `for_each_item` look like a failure.
    PyErr_Clear();
    return 0;
  }
  // A length of 10 reserves 10 and a length of 1000000 reserves 4096; longer lists simply let the
  // vector grow.
  return static_cast<size_t>(std::min(length, kMaxReserve));
}

// Calls `each(item)` for every item of the sequence `object`, in iteration order.
template <class Each>
void for_each_item(PyObject* object, Each&& each) {
  Ref iterator = Ref::checked(PyObject_GetIter(object));
  while (true) {
    // NULL means either the end or an error, told apart by the indicator. The item is referenced
    // only during the callback, so whatever must last has to be copied or moved out there.
    Ref item(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred() != nullptr) throw ErrorAlreadySet{};
      return;
    }
    each(item.get());
  }
}

// Runs `body`, attaching the parameter note to any Python exception it raises.
template <class Body>
auto with_note(const char* parameter, Body&& body) {
  try {
    return body();
  } catch (const ErrorAlreadySet&) {
    add_parameter_note(parameter);
    throw;
  }
}

}  // namespace

// Needs a Python error to be set and does nothing otherwise. The error is taken out of the
// indicator while `add_note` is called and put back afterwards.
void add_parameter_note(const char* parameter) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    const std::string note = std::string("while processing '") + parameter + "'";
    PyObject* result = PyObject_CallMethod(value, "add_note", "s", note.c_str());
    if (result == nullptr) {
      PyErr_Clear();  // no notes before Python 3.11
    } else {
      Py_DECREF(result);
    }
  }
  // Takes back the three fetched references, so none of them is released here.
  PyErr_Restore(type, value, traceback);
}

StreamReader import_arrow_stream(PyObject* object, const char* parameter) {
  PyObject* method = PyObject_GetAttrString(object, "__arrow_c_stream__");
  if (method != nullptr) {
    Ref owned_method(method);
    return import_from_capsule_method(method, parameter);
  }
  // Only a missing attribute leads to the pyarrow path; any other error raised by the lookup is
  // passed on.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorAlreadySet{};
  PyErr_Clear();
  return import_from_pyarrow_reader(object, parameter);
}

StreamReader import_stream_argument(PyObject* object, const char* parameter) {
  return with_note(parameter, [&] { return import_arrow_stream(object, parameter); });
}

std::vector<StreamReader> extract_sources(PyObject* object) {
  constexpr const char* kParameter = "sources";
  return with_note(kParameter, [&] {
    check_list_argument(object);
    // If a later item fails, the readers collected so far are destroyed with the vector. An empty
    // sequence is accepted here and refused in prepare_partition_check.
    std::vector<StreamReader> readers;
    readers.reserve(length_hint(object));
    for_each_item(object, [&](PyObject* item) { readers.push_back(import_arrow_stream(item, kParameter)); });
    return readers;
  });
}

std::vector<NamedReader> extract_references(PyObject* object) {
  constexpr const char* kParameter = "references";
  // Only an omitted argument means no references; None goes on to check_list_argument and is
  // refused.
  if (object == nullptr) return {};
  return with_note(kParameter, [&] {
    check_list_argument(object);
    std::vector<NamedReader> references;
    references.reserve(length_hint(object));
    for_each_item(object, [&](PyObject* item) {
      if (!PyTuple_Check(item)) {
        raise(PyExc_TypeError, "'" + type_qualname(item) + "' object is not an instance of 'tuple'");
      }
      const Py_ssize_t size = PyTuple_Size(item);
      if (size != 2) {
        raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(size));
      }
      // A borrowed reference, kept alive by the tuple that `for_each_item` holds.
      PyObject* name = PyTuple_GetItem(item, 0);
      if (!PyUnicode_Check(name)) {
        raise(PyExc_TypeError, "'" + type_qualname(name) + "' object is not an instance of 'str'");
      }
      // The name is converted before the stream is imported, so a bad name leaves that stream
      // unconsumed. Equal names are not looked for here.
      std::string text = utf8_of(name);
      references.emplace_back(std::move(text), import_arrow_stream(PyTuple_GetItem(item, 1), kParameter));
    });
    return references;
  });
}

std::string extract_text_argument(PyObject* object, const char* parameter) {
  return with_note(parameter, [&] {
    if (!PyUnicode_Check(object)) {
      raise(PyExc_TypeError, "'" + type_qualname(object) + "' object is not an instance of 'str'");
    }
    return utf8_of(object);
  });
}

// All or nothing: one item that is not a str discards the texts already copied. The slot must be
// filled, as there is no default.
std::vector<std::string> extract_text_list(PyObject* object, const char* parameter) {
  return with_note(parameter, [&] {
    check_list_argument(object);
    std::vector<std::string> texts;
    texts.reserve(length_hint(object));
    for_each_item(object, [&](PyObject* item) {
      if (!PyUnicode_Check(item)) {
        raise(PyExc_TypeError, "'" + type_qualname(item) + "' object is not an instance of 'str'");
      }
      texts.push_back(utf8_of(item));
    });
    return texts;
  });
}

}  // namespace qv::py
