/*
 * Creates the module's exception classes on demand and turns an engine error into a Python
 * exception carrying its details as attributes. Each class sits in a process-wide cell that
 * `exception_class` fills once and then hands out as a borrowed reference. An engine error goes
 * through `class_for_code` to a class, then `error_to_exception` builds the instance and attaches
 * code, limits and notes, and `raise_engine_error` makes it the pending error. When a Python call
 * fails on the way, `raise_internal_failure` replaces that error and `ErrorAlreadySet` unwinds the
 * C++ frames.
 */
#include "python/exceptions.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "text/debug_quote.h"
#include "text/utf8.h"

namespace qv::py {
namespace {

// One lazily created class. `value` goes from null to a class once and is read without the lock;
// `fill_lock` is held only while the class is being created. `dotted_name` is not copied, so it
// must outlive the cell, as the string literals below do.
struct ClassCell {
  explicit ClassCell(const char* name) : dotted_name(name) {}
  const char* dotted_name;
  std::atomic<PyObject*> value{nullptr};
  std::mutex fill_lock;
};

// Indexed by the integer value of `ExceptionClass`, so the order must match the enum: `Schema` is
// 2 and finds "quorvalent.SchemaError". Each name needs its dot, because Python splits it there
// into `__module__` and `__name__`.
ClassCell g_cells[] = {
    ClassCell("quorvalent.QuorValentException"),
    ClassCell("quorvalent.ContractError"),
    ClassCell("quorvalent.SchemaError"),
    ClassCell("quorvalent.ResourceLimitError"),
    ClassCell("quorvalent.QuorValentCorruptDataError"),
    ClassCell("quorvalent.QuorValentIoError"),
    ClassCell("quorvalent.QuorValentArrowError"),
    ClassCell("quorvalent.ReceiptError"),
    ClassCell("quorvalent.InternalFailure"),
};

// The text of the pending Python error, which is cleared.
std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Takes ownership of all three references and leaves no error pending, which lets `PyObject_Str`
  // run below without an exception already set.
  PyErr_Fetch(&type, &value, &traceback);
  std::string text;
  if (value != nullptr) {
    PyObject* str = PyObject_Str(value);
    if (str != nullptr) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
      if (utf8 != nullptr) text.assign(utf8, static_cast<size_t>(size));
      Py_DECREF(str);
    }
    // `PyObject_Str` or the UTF-8 conversion may have failed with an error of its own. It is
    // dropped here, and `text` stays empty.
    PyErr_Clear();
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

// Called by `exception_class` with the lock of this cell held, so nothing here may ask for the
// same cell again: the mutex is not recursive. Returns a new reference that the cell then keeps.
PyObject* create_class(ExceptionClass which) {
  ClassCell& cell = g_cells[static_cast<int>(which)];
  PyObject* base = nullptr;
  // With these bases, `except ValueError` catches every engine error, while an internal failure
  // passes through even `except Exception`.
  if (which == ExceptionClass::Base) {
    base = PyExc_ValueError;
  } else if (which == ExceptionClass::InternalFailure) {
    base = PyExc_BaseException;
  } else {
    // Takes the lock of the `Base` cell while this cell's lock is held. Creating `Base` never asks
    // for a derived class, so the locks are not taken in the opposite order.
    base = exception_class(ExceptionClass::Base);
  }
  PyObject* created = PyErr_NewExceptionWithDoc(cell.dotted_name, nullptr, base, nullptr);
  if (created == nullptr) {
    std::string text = "Failed to initialize new exception type.";
    std::string cause = take_error_text();
    if (!cause.empty()) text += " " + cause;
    // Reporting this failure through `raise_internal_failure` would need the very class that could
    // not be created, and would lock its cell a second time. Ending the process is the only way
    // out.
    if (which == ExceptionClass::InternalFailure) {
      Py_FatalError("quorvalent: cannot create the internal-failure exception class");
    }
    raise_internal_failure(text.c_str());
    throw ErrorAlreadySet{};
  }
  return created;
}

}  // namespace

PyObject* exception_class(ExceptionClass which) {
  ClassCell& cell = g_cells[static_cast<int>(which)];
  // The usual path: once the class is published, no lock is taken. The acquire load pairs with the
  // release store below.
  if (PyObject* ready = cell.value.load(std::memory_order_acquire)) return ready;

  // Wait for the cell's guard with the interpreter lock released, so that a thread filling the cell can run.
  PyThreadState* state = PyEval_SaveThread();
  std::unique_lock<std::mutex> guard(cell.fill_lock);
  PyEval_RestoreThread(state);
  // Another thread may have filled the cell while this one waited. Without the second look a
  // second class of the same name would replace the first, and handlers holding the first would no
  // longer match.
  if (PyObject* ready = cell.value.load(std::memory_order_acquire)) return ready;
  PyObject* created = create_class(which);  // throws with the guard released by unwinding
  cell.value.store(created, std::memory_order_release);
  return created;
}

ExceptionClass class_for_code(ErrorCode code) {
  static constexpr ExceptionClass kByCode[] = {
      ExceptionClass::Arrow,          // 0 QV_ARROW
      ExceptionClass::Io,             // 1 QV_IO
      ExceptionClass::Contract,       // 2
      ExceptionClass::Contract,       // 3
      ExceptionClass::Contract,       // 4
      ExceptionClass::Base,           // 5 ratio bounds: NOTE the base class, not ContractError
      ExceptionClass::Contract,       // 6
      ExceptionClass::Contract,       // 7
      ExceptionClass::Base,           // 8 duplicated rule: NOTE the base class
      ExceptionClass::Contract,       // 9
      ExceptionClass::Contract,       // 10
      ExceptionClass::Schema,         // 11
      ExceptionClass::Schema,         // 12
      ExceptionClass::Schema,         // 13
      ExceptionClass::Base,           // 14
      ExceptionClass::Base,           // 15
      ExceptionClass::ResourceLimit,  // 16
      ExceptionClass::CorruptData,    // 17
      ExceptionClass::Base,           // 18
      ExceptionClass::Receipt,        // 19
      ExceptionClass::Receipt,        // 20
      ExceptionClass::Receipt,        // 21
  };
  auto index = static_cast<size_t>(code);
  // Codes beyond the table fall back to the base class: it has 22 entries, so 21 gives `Receipt`
  // and 22 gives `Base`.
  return index < sizeof(kByCode) / sizeof(kByCode[0]) ? kByCode[index] : ExceptionClass::Base;
}

namespace {

// Consumes `value` on every path, and on failure `instance` too, so the caller must not release
// either after a throw. A null `value` counts as a failure, which lets callers pass the result of
// a Python constructor straight in.
void set_attribute(PyObject* instance, const char* name, PyObject* value, const char* failure_text) {
  if (value == nullptr || PyObject_SetAttrString(instance, name, value) < 0) {
    Py_XDECREF(value);
    Py_DECREF(instance);
    // Discards the original Python error; `failure_text` is what the caller of the module sees
    // instead.
    PyErr_Clear();
    raise_internal_failure(failure_text);
    throw ErrorAlreadySet{};
  }
  Py_DECREF(value);
}

}  // namespace

PyObject* error_to_exception(const EngineError& error) {
  ErrorCode code = error.code();
  // Engine texts are UTF-8; one that is not (a name from outside inside a message) is shown escaped rather than
  // failing as a decoding error of its own.
  std::string message = escape_invalid_utf8(error_message(error));
  PyObject* cls = exception_class(class_for_code(code));
  Ref text = Ref::checked(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  PyObject* instance = PyObject_CallFunctionObjArgs(cls, text.get(), nullptr);
  if (instance == nullptr) {
    std::string cause = take_error_text();
    raise_internal_failure(("Failed to create a QuorValent exception: " + cause).c_str());
    throw ErrorAlreadySet{};
  }
  set_attribute(instance, "code", PyUnicode_FromString(code_text(code)),
                "QuorValent exceptions accept structured attributes");
  if (error.variant() == ErrorVariant::Contract && error.path()) {
    const std::string& path = *error.path();
    set_attribute(instance, "path", PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size())),
                  "QuorValent exceptions accept a contract path");
  }
  if (error.variant() == ErrorVariant::ResourceLimit) {
    const std::string& resource = error.resource();
    // The subtraction is unsigned and would wrap when usage is over the limit. A limit of 100 with
    // 30 used leaves 70; with 130 used it reports 0.
    uint64_t remaining = error.limit() >= error.used() ? error.limit() - error.used() : 0;
    set_attribute(instance, "resource",
                  PyUnicode_FromStringAndSize(resource.data(), static_cast<Py_ssize_t>(resource.size())),
                  "QuorValent exceptions accept a resource name");
    set_attribute(instance, "requested_bytes", PyLong_FromUnsignedLongLong(error.requested()),
                  "QuorValent exceptions accept requested bytes");
    set_attribute(instance, "used_bytes", PyLong_FromUnsignedLongLong(error.used()),
                  "QuorValent exceptions accept used bytes");
    set_attribute(instance, "limit_bytes", PyLong_FromUnsignedLongLong(error.limit()),
                  "QuorValent exceptions accept limit bytes");
    set_attribute(instance, "remaining_bytes", PyLong_FromUnsignedLongLong(remaining),
                  "QuorValent exceptions accept remaining bytes");
  }
  // What the message leaves out goes beside it as notes, where add_note puts them: the column an unsupported
  // type was met in (the message names the type alone), and what a caller added (error.h). Python 3.10 has no
  // add_note: the list is made here, the same on every version.
  std::vector<std::string> notes;
  if (error.column()) notes.push_back(escape_invalid_utf8("in column " + debug_quoted(*error.column())));
  if (error.note()) notes.push_back(escape_invalid_utf8(*error.note()));
  if (!notes.empty()) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(notes.size()));
    // A failed string drops the half-filled list and sets it to null, which also ends the loop.
    // `set_attribute` then reports the null list like any other failed value.
    for (size_t i = 0; list != nullptr && i < notes.size(); ++i) {
      PyObject* text = PyUnicode_FromStringAndSize(notes[i].data(), static_cast<Py_ssize_t>(notes[i].size()));
      if (text == nullptr) {
        Py_DECREF(list);
        list = nullptr;
      } else {
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), text);  // steals `text`
      }
    }
    set_attribute(instance, "__notes__", list, "QuorValent exceptions accept notes");
  }
  return instance;
}

void raise_engine_error(const EngineError& error) {
  PyObject* instance = error_to_exception(error);
  // `PyErr_SetObject` takes its own references, so the one from `error_to_exception` is released
  // afterwards.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
  Py_DECREF(instance);
}

// Replaces whatever error is pending, so callers that want the cause in the text must collect it
// with `take_error_text` first.
void raise_internal_failure(const char* text) {
  PyObject* cls = nullptr;
  try {
    cls = exception_class(ExceptionClass::InternalFailure);
  } catch (const ErrorAlreadySet&) {
    cls = nullptr;
  }
  if (cls == nullptr) Py_FatalError("quorvalent: cannot raise the internal-failure exception");
  PyErr_SetString(cls, text);
}

}  // namespace qv::py
