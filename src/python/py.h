// The one include of Python.h for the module boundary, with small RAII helpers.
//
// Everything under src/python/ is built against the limited API (abi3, Python >= 3.10). Nothing here may be
// used while the interpreter lock is released.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace qv::py {

//! Thrown when a Python API call failed and the Python error indicator is already set; the entry guard then
//! returns NULL without touching the error.
struct ErrorAlreadySet {};

//! An owned (strong) reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* object) : object_(object) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  //! Takes a new reference returned by the C API; throws ErrorAlreadySet when it is NULL.
  static Ref checked(PyObject* object) {
    if (object == nullptr) throw ErrorAlreadySet{};
    return Ref(object);
  }
  static Ref borrowed(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

//! Releases the interpreter lock for its lifetime. Declare it after everything it must outlive, so that every
//! exit (also by exception) takes the lock back before Python objects are touched again.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

//! Runs native work with the interpreter lock released and returns its result. The work must not touch any
//! Python object; engine errors propagate after the lock is taken back.
template <class Work>
auto without_gil(Work&& work) {
  GilRelease release;
  return std::forward<Work>(work)();
}

}  // namespace qv::py
