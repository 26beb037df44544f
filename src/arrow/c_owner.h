// CStructOwner: the one RAII owner of an ArrowSchema, ArrowArray or ArrowArrayStream.
//
// The owner holds the structure by value. Construction leaves it empty (release NULL). `take(T*)` moves a
// producer's structure in and marks the source released, so exactly one party owns it at any time. The
// destructor (and reset) calls the structure's own release callback once, if set. Moves copy the structure and
// set the source's release to NULL; move-assignment releases what it held first. `move_to(T*)` hands the
// structure on, leaving the owner empty.
//
// Not copyable: two owners of one structure would release it twice. Not thread-safe; one owner per thread.
#pragma once

#include <cassert>
#include <cstring>
#include <utility>

#include "arrow/c_abi.h"

namespace qv::arrow {

template <class T>
class CStructOwner {
 public:
  CStructOwner() noexcept { std::memset(&raw_, 0, sizeof raw_); }
  //! Takes ownership of `*source` and marks it released.
  explicit CStructOwner(T* source) noexcept : CStructOwner() { take(source); }
  CStructOwner(const CStructOwner&) = delete;
  CStructOwner& operator=(const CStructOwner&) = delete;
  CStructOwner(CStructOwner&& other) noexcept : CStructOwner() { take(&other.raw_); }
  CStructOwner& operator=(CStructOwner&& other) noexcept {
    if (this != &other) {
      reset();
      take(&other.raw_);
    }
    return *this;
  }
  ~CStructOwner() { reset(); }

  //! Releases what is held, then takes `*source` (which is left with release NULL).
  void take(T* source) noexcept {
    reset();
    std::memcpy(&raw_, source, sizeof raw_);
    source->release = nullptr;
  }
  //! Moves the structure to `*out` (which must not own anything) and leaves this owner empty.
  void move_to(T* out) noexcept {
    std::memcpy(out, &raw_, sizeof raw_);
    raw_.release = nullptr;
  }
  void reset() noexcept {
    if (raw_.release != nullptr) {
      raw_.release(&raw_);
      // A producer whose release leaves the callback set is broken; never call it twice.
      assert(raw_.release == nullptr);
      raw_.release = nullptr;
    }
  }

  bool empty() const noexcept { return raw_.release == nullptr; }
  T* get() noexcept { return &raw_; }
  const T* get() const noexcept { return &raw_; }
  T* operator->() noexcept { return &raw_; }
  const T* operator->() const noexcept { return &raw_; }

 private:
  T raw_;
};

using OwnedSchema = CStructOwner<ArrowSchema>;
using OwnedArray = CStructOwner<ArrowArray>;
using OwnedStream = CStructOwner<ArrowArrayStream>;

}  // namespace qv::arrow
