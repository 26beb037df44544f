// Hooks into the BLAKE3 hasher for the Python tests and the benchmark.
#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "hash/blake3.h"
#include "hash/blake3_backend.h"
#include "hash/blake3_short.h"
#include "hooks.h"

namespace qv::test {
namespace {

using py::ErrorAlreadySet;

std::string_view bytes_arg(PyObject* object) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) throw ErrorAlreadySet{};
  return {data, static_cast<size_t>(size)};
}

PyObject* hex_result(const Digest32& digest) {
  std::string text = hex_lower(digest);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// blake3_hex(data, key=None, pieces=None, prefixes=False): hex digest of bytes, keyed when a 32-byte key is given;
// `pieces` is a list of cut offsets at which the input is split into separate updates. With `prefixes`, a list of
// the digests taken after every update (the hasher finalized between updates and fed on).
PyObject* blake3_hex(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"data", "key", "pieces", "prefixes"};
    PyObject* slots[4];
    py::bind_or_throw({"blake3_hex", kParams, 4, 1}, args, nargs, kwnames, slots);
    std::string_view data = bytes_arg(slots[0]);
    Blake3Hasher hasher;
    if (slots[1] != nullptr && slots[1] != Py_None) {
      std::string_view key_bytes = bytes_arg(slots[1]);
      if (key_bytes.size() != 32) throw std::invalid_argument("key must be 32 bytes");
      Digest32 key;
      std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
      hasher = Blake3Hasher(key);
    }
    const bool prefixes = slots[3] != nullptr && PyObject_IsTrue(slots[3]) == 1;
    py::Ref digests = py::Ref::checked(PyList_New(0));
    auto feed = [&](std::string_view piece) {
      hasher.update(piece);
      if (!prefixes) return;
      py::Ref digest = py::Ref::checked(hex_result(hasher.finalize()));
      if (PyList_Append(digests.get(), digest.get()) < 0) throw ErrorAlreadySet{};
    };
    size_t start = 0;
    if (slots[2] != nullptr && slots[2] != Py_None) {
      Py_ssize_t count = PyList_Size(slots[2]);
      if (count < 0) throw ErrorAlreadySet{};
      for (Py_ssize_t i = 0; i < count; ++i) {
        size_t cut = PyLong_AsSize_t(PyList_GetItem(slots[2], i));
        if (cut == static_cast<size_t>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
        if (cut < start || cut > data.size()) throw std::invalid_argument("cuts must be sorted and in range");
        feed(data.substr(start, cut - start));
        start = cut;
      }
    }
    feed(data.substr(start));
    return prefixes ? digests.release() : hex_result(hasher.finalize());
  });
}
QV_TEST_HOOK("blake3_hex", blake3_hex);

// blake3_repeat(data, times, piece=0): hashes the bytes `times` times with the interpreter lock released (for
// the benchmark), in updates of `piece` bytes when it is not 0, as a stage in front of the hasher hands them on;
// returns the last hex digest.
PyObject* blake3_repeat(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"data", "times", "piece"};
    PyObject* slots[3];
    py::bind_or_throw({"blake3_repeat", kParams, 3, 2}, args, nargs, kwnames, slots);
    std::string_view data = bytes_arg(slots[0]);
    size_t times = PyLong_AsSize_t(slots[1]);
    if (times == static_cast<size_t>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
    size_t piece = 0;
    if (slots[2] != nullptr) {
      piece = PyLong_AsSize_t(slots[2]);
      if (piece == static_cast<size_t>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
    }
    if (piece == 0) piece = std::max<size_t>(data.size(), 1);
    Digest32 digest = py::without_gil([&] {
      Digest32 last{};
      for (size_t i = 0; i < times; ++i) {
        Blake3Hasher hasher;
        for (size_t at = 0; at < data.size(); at += piece) hasher.update(data.substr(at, piece));
        last = hasher.finalize();
      }
      return last;
    });
    return hex_result(digest);
  });
}
QV_TEST_HOOK("blake3_repeat", blake3_repeat);

// blake3_short_repeat(messages, times): the messages (a list of bytes, each at most one chunk) laid out as
// blake3_short_digests reads them and hashed in one call `times` times with the interpreter lock released (for
// the benchmark); returns the hex digests of the last call.
PyObject* blake3_short_repeat(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"messages", "times"};
    PyObject* slots[2];
    py::bind_or_throw({"blake3_short_repeat", kParams, 2, 2}, args, nargs, kwnames, slots);
    const Py_ssize_t count = PyList_Size(slots[0]);
    if (count < 0) throw ErrorAlreadySet{};
    std::string layout;
    std::vector<size_t> starts;
    std::vector<uint32_t> lengths;
    for (Py_ssize_t i = 0; i < count; ++i) {
      std::string_view message = bytes_arg(PyList_GetItem(slots[0], i));
      if (message.size() > kShortMessageMax) throw std::invalid_argument("messages must be at most one chunk");
      starts.push_back(layout.size());
      lengths.push_back(static_cast<uint32_t>(message.size()));
      layout += message;
      layout.resize(starts.back() + short_message_slot_bytes(message.size()), '\0');
    }
    const size_t times = PyLong_AsSize_t(slots[1]);
    if (times == static_cast<size_t>(-1) && PyErr_Occurred()) throw ErrorAlreadySet{};
    std::vector<const uint8_t*> pointers;
    for (size_t start : starts) pointers.push_back(reinterpret_cast<const uint8_t*>(layout.data()) + start);
    std::vector<uint8_t> out(32 * pointers.size());
    py::without_gil([&] {
      for (size_t t = 0; t < times; ++t) blake3_short_digests(pointers.data(), lengths.data(), pointers.size(), out.data());
      return 0;
    });
    py::Ref digests = py::Ref::checked(PyList_New(0));
    for (size_t i = 0; i < pointers.size(); ++i) {
      std::string text = hex_lower(out.data() + 32 * i, 32);
      py::Ref item = py::Ref::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (PyList_Append(digests.get(), item.get()) < 0) throw ErrorAlreadySet{};
    }
    return digests.release();
  });
}
QV_TEST_HOOK("blake3_short_repeat", blake3_short_repeat);

constexpr blake3::BackendKind kKinds[] = {blake3::BackendKind::Portable, blake3::BackendKind::Sse41,
                                          blake3::BackendKind::Avx2, blake3::BackendKind::Avx512};

// blake3_backends(): names of the compression backends this CPU runs, narrowest first.
PyObject* blake3_backends(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    py::Ref names = py::Ref::checked(PyList_New(0));
    for (blake3::BackendKind kind : kKinds) {
      if (!blake3::backend_supported(kind)) continue;
      blake3::BackendKind saved = blake3::active_backend().kind;
      blake3::select_backend(kind);
      const char* name = blake3::active_backend().name;
      blake3::select_backend(saved);
      py::Ref item = py::Ref::checked(PyUnicode_FromString(name));
      if (PyList_Append(names.get(), item.get()) < 0) throw ErrorAlreadySet{};
    }
    return names.release();
  });
}
QV_TEST_HOOK("blake3_backends", blake3_backends);

// blake3_backend(name=None): the active backend's name; with a name, selects that backend first.
PyObject* blake3_backend(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    static constexpr const char* kParams[] = {"name"};
    PyObject* slots[1];
    py::bind_or_throw({"blake3_backend", kParams, 1, 0}, args, nargs, kwnames, slots);
    if (slots[0] != nullptr && slots[0] != Py_None) {
      Py_ssize_t wanted_size = 0;
      const char* wanted_text = PyUnicode_AsUTF8AndSize(slots[0], &wanted_size);
      if (wanted_text == nullptr) throw ErrorAlreadySet{};
      std::string wanted(wanted_text, static_cast<size_t>(wanted_size));
      bool found = false;
      for (blake3::BackendKind kind : kKinds) {
        blake3::BackendKind saved = blake3::active_backend().kind;
        if (!blake3::select_backend(kind)) continue;
        if (wanted == blake3::active_backend().name) {
          found = true;
          break;
        }
        blake3::select_backend(saved);
      }
      if (!found) throw std::invalid_argument("backend not available: " + wanted);
    }
    return PyUnicode_FromString(blake3::active_backend().name);
  });
}
QV_TEST_HOOK("blake3_backend", blake3_backend);

}  // namespace
}  // namespace qv::test
