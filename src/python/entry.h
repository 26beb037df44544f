// The guard every module function runs its body under.
//
// No C++ exception may cross into the interpreter: an EngineError becomes the module's exception for its
// code, a failed Python API call keeps the error already set, memory exhaustion becomes MemoryError, and
// anything else is an internal failure raised as the internal-failure exception (a BaseException subclass).
#pragma once

#include <exception>
#include <new>

#include "python/exceptions.h"
#include "python/py.h"

namespace qv::py {

template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const EngineError& error) {
    try {
      raise_engine_error(error);
    } catch (...) {
      // error_to_exception already set the internal failure.
    }
  } catch (const ErrorAlreadySet&) {
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& failure) {
    raise_internal_failure(failure.what());
  } catch (...) {
    raise_internal_failure("unknown internal failure");
  }
  return nullptr;
}

//! Signature of a FASTCALL | KEYWORDS entry point.
using FastcallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace qv::py
