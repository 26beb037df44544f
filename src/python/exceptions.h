// The module's exception classes and the conversion of engine errors into them.
//
// The eight classes live in process-wide cells, filled once (on first use) and never emptied, so every module
// object of the process shares them. Filling a cell is guarded so that a thread waiting for another thread's
// creation does not hold the interpreter lock. All functions here need the interpreter lock.
#pragma once

#include "base/error.h"
#include "python/py.h"

namespace qv::py {

enum class ExceptionClass : int {
  Base = 0,  //!< "quorvalent.QuorValentException", exported as QuorValentError
  Contract,
  Schema,
  ResourceLimit,
  CorruptData,
  Io,
  Arrow,
  Receipt,
  InternalFailure,  //!< derives from BaseException; raised by the entry guard, not exported
};

//! The class of a cell (borrowed reference), created on first use. Throws ErrorAlreadySet with an internal
//! failure set when the interpreter refuses to create it.
PyObject* exception_class(ExceptionClass which);

//! The class that an error code raises.
ExceptionClass class_for_code(ErrorCode code);

//! Turns an engine error into a new exception instance ready to be raised (new reference). Throws
//! ErrorAlreadySet with an internal failure set if the instance cannot be built.
PyObject* error_to_exception(const EngineError& error);

//! Sets the Python error for an engine error (error_to_exception plus PyErr_SetObject).
void raise_engine_error(const EngineError& error);

//! Sets the internal-failure exception with `text`. Aborts the process if even that fails.
void raise_internal_failure(const char* text);

}  // namespace qv::py
