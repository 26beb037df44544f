// Hooks into the exact store for the Python tests and the distinct-count benchmark.
//
// exact_store_summary(kind, values, rows, temp_dir, hint, max_samples, max_memory) -> dict
//     Inserts values[i] at rows[i] into a new store (ints for kinds 0 to 2, bytes for kind 3) and finishes it.
// exact_spill_file(kind, values, rows, temp_dir) -> bytes
//     Inserts the values, spills once and returns the run file's bytes.
// exact_distinct_u64(data, temp_dir, hint, max_memory) -> (distinct, runs_merged, compactions, seconds)
// exact_distinct_strings(offsets, data, temp_dir, hint, max_memory) -> (distinct, runs_merged, compactions, seconds)
//     Bench entry points: `data` holds little-endian u64 values, or the bytes of strings cut by `offsets` (int32
//     little-endian, one more than the strings). Row i is the value's position. Time is the native work only.
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "distinct/store.h"
#include "hooks.h"

namespace qv::test {
namespace {

using py::ErrorAlreadySet;
using py::Ref;

// Drives an exact distinct-value store from Python and reports its counts, resource use or spilled
// bytes. A hook converts its arguments under the interpreter lock, releases the lock to create and
// fill the store, then takes it back to build the result. The summary and spill hooks copy their
// input into Entries first, while the bench hooks let the store's input point into the caller's
// bytes. Inserts must all come before finish_exact_store, which consumes the store by move.
std::optional<uint64_t> as_optional_u64(PyObject* object) {
  if (object == Py_None) return std::nullopt;
  return u64_arg(object);
}

// The UTF-8 buffer belongs to the Python string, so the text is copied and can be used after the
// lock is released. None gives no path at all, unlike an empty string.
std::optional<std::string> as_optional_path(PyObject* object) {
  if (object == Py_None) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) throw ErrorAlreadySet{};
  return std::string(text, static_cast<size_t>(size));
}

// The view borrows the object's buffer and is valid only while that object lives. Its length is
// explicit, so zero bytes inside the data are kept.
std::string_view as_bytes(PyObject* object) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) < 0) throw ErrorAlreadySet{};
  return {data, static_cast<size_t>(size)};
}

// Run this before touching args[i]: the hooks index their arguments directly and rely on the count
// being exact.
void need_args(Py_ssize_t nargs, Py_ssize_t want, const char* name) {
  if (nargs != want) throw std::invalid_argument(std::string(name) + " takes " + std::to_string(want) + " arguments");
}

ExactValueKind as_kind(PyObject* object) {
  uint64_t code = u64_arg(object);
  // The range check has to precede the cast, which would otherwise produce an enum value that
  // names no kind.
  if (code > 3) throw std::invalid_argument("kind must be 0 to 3");
  return static_cast<ExactValueKind>(code);
}

// The entries of a call, copied out of Python objects while the interpreter lock is held.
struct Entries {
  ExactValueKind kind;
  // Filled for the integer kinds only, just as `bytes` is filled for the Bytes kind only. The one
  // in use runs parallel to `rows`, index by index.
  std::vector<uint64_t> bits;
  std::vector<std::string> bytes;
  std::vector<uint64_t> rows;
};

Entries read_entries(PyObject* kind_object, PyObject* values, PyObject* rows) {
  Entries entries{as_kind(kind_object), {}, {}, {}};
  // Making new lists accepts any iterable and keeps the items alive while the loop uses the
  // borrowed pointers from PyList_GetItem.
  Ref value_list = Ref::checked(PySequence_List(values));
  Ref row_list = Ref::checked(PySequence_List(rows));
  Py_ssize_t count = PyList_Size(value_list.get());
  if (PyList_Size(row_list.get()) != count) throw std::invalid_argument("values and rows differ in length");
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* value = PyList_GetItem(value_list.get(), i);
    if (entries.kind == ExactValueKind::Bytes) {
      entries.bytes.emplace_back(as_bytes(value));
    } else if (entries.kind == ExactValueKind::Signed) {
      long long v = PyLong_AsLongLong(value);
      // -1 is both a legal value and the conversion's failure signal, so only a pending Python
      // error tells them apart.
      if (v == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
      // The cast keeps the two's complement bits: -1 is stored as 18446744073709551615, and the
      // kind tells the store to read it as signed.
      entries.bits.push_back(static_cast<uint64_t>(v));
    } else {
      entries.bits.push_back(u64_arg(value));
    }
    entries.rows.push_back(u64_arg(PyList_GetItem(row_list.get(), i)));
  }
  return entries;
}

void insert_all(ExactStore& store, const Entries& entries) {
  for (size_t i = 0; i < entries.rows.size(); ++i) {
    // The kind decides which vector may be indexed, since the other one is empty. A byte value is
    // built from the string held in `entries`, which outlives the loop.
    ExactValue value = entries.kind == ExactValueKind::Bytes ? ExactValue::byte_value(entries.bytes[i])
                                                             : ExactValue{entries.kind, entries.bits[i], {}};
    insert_exact_value(store, value, entries.rows[i]);
  }
}

ResourceLimits limits_of(uint64_t max_samples, uint64_t max_memory) {
  ResourceLimits limits;
  limits.max_memory_bytes = max_memory;
  // The largest u64 leaves temporary space effectively unlimited, so memory and samples are the
  // limits a caller really sets.
  limits.max_temp_bytes = UINT64_MAX;
  limits.max_samples = max_samples;
  return limits;
}

// The dict takes its own reference to the number, so the Ref still releases the one created here.
void set_item(PyObject* dict, const char* key, uint64_t value) {
  Ref number = Ref::checked(PyLong_FromUnsignedLongLong(value));
  if (PyDict_SetItemString(dict, key, number.get()) < 0) throw ErrorAlreadySet{};
}

PyObject* exact_store_summary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    need_args(nargs, 7, "exact_store_summary");
    Entries entries = read_entries(args[0], args[1], args[2]);
    std::optional<std::string> temp_dir = as_optional_path(args[3]);
    std::optional<uint64_t> hint = as_optional_u64(args[4]);
    // Created outside the lambda so that it outlives the store and its usage can be read once the
    // store is gone.
    ResourceAccount account = root_account(limits_of(u64_arg(args[5]), u64_arg(args[6])));
    // Nothing in this lambda may touch a Python object. It works on the copies made above and
    // hands back a plain C++ summary.
    ExactSummary summary = py::without_gil([&] {
      ExactStore store = new_exact_store(entries.kind, account, temp_dir, hint, CancelFlag());
      insert_all(store, entries);
      return finish_exact_store(std::move(store));
    });
    Ref dict = Ref::checked(PyDict_New());
    Ref samples = Ref::checked(PyList_New(0));
    for (const ExactSummary::Sample& sample : summary.duplicate_samples) {
      // The K format reads an unsigned long long from a variadic call, where no conversion
      // happens, hence the explicit casts.
      Ref pair = Ref::checked(Py_BuildValue("(KK)", static_cast<unsigned long long>(sample.first_row),
                                            static_cast<unsigned long long>(sample.duplicate_row)));
      if (PyList_Append(samples.get(), pair.get()) < 0) throw ErrorAlreadySet{};
    }
    if (PyDict_SetItemString(dict.get(), "duplicate_samples", samples.get()) < 0) throw ErrorAlreadySet{};
    set_item(dict.get(), "distinct_count", summary.distinct_count);
    set_item(dict.get(), "duplicate_count", summary.duplicate_count);
    set_item(dict.get(), "runs_merged", summary.runs_merged);
    set_item(dict.get(), "spill_bytes", summary.spill_bytes);
    set_item(dict.get(), "compactions", summary.compactions);
    set_item(dict.get(), "widest_merge", summary.widest_merge);
    set_item(dict.get(), "peak_memory_bytes", summary.peak_memory_bytes);
    set_item(dict.get(), "peak_temp_bytes", summary.peak_temp_bytes);
    // Read after the lambda has destroyed its store, so these two show what is still charged to
    // the account, not the peak.
    set_item(dict.get(), "memory_used_after", account.memory_used());
    set_item(dict.get(), "temp_used_after", account.temp_used());
    return dict.release();
  });
}
QV_TEST_HOOK("exact_store_summary", exact_store_summary);

PyObject* exact_spill_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    need_args(nargs, 4, "exact_spill_file");
    Entries entries = read_entries(args[0], args[1], args[2]);
    std::optional<std::string> temp_dir = as_optional_path(args[3]);
    std::string file = py::without_gil([&] {
      ExactStore store = new_exact_store(entries.kind, root_account(ResourceLimits{}), temp_dir, std::nullopt,
                                         CancelFlag());
      insert_all(store, entries);
      spill_exact_buffer(store);
      // Only the first run is returned, so any other number of runs would make the result
      // incomplete. An insert that had already spilled by itself would end up here.
      if (store.runs().size() != 1) throw std::logic_error("expected one run");
      std::ifstream in(store.runs()[0].path(), std::ios::binary);
      // The bytes are copied into a string while the store, which holds the run, is still alive.
      return std::string(std::istreambuf_iterator<char>(in), {});
    });
    return PyBytes_FromStringAndSize(file.data(), static_cast<Py_ssize_t>(file.size()));
  });
}
QV_TEST_HOOK("exact_spill_file", exact_spill_file);

struct BenchResult {
  uint64_t distinct = 0, runs_merged = 0, compactions = 0;
  double seconds = 0;
};

// `fill` inserts the values and runs with the lock released, so it may use only C++ data such as
// views into bytes objects that the caller keeps alive.
template <class Fill>
PyObject* run_bench(ExactValueKind kind, PyObject* temp_dir_object, PyObject* hint_object, PyObject* memory_object,
                    Fill&& fill) {
  std::optional<std::string> temp_dir = as_optional_path(temp_dir_object);
  std::optional<uint64_t> hint = as_optional_u64(hint_object);
  ResourceLimits limits = limits_of(0, u64_arg(memory_object));
  BenchResult result = py::without_gil([&] {
    // The clock starts after the Python arguments are converted and stops once the store is
    // finished. Creating, filling and finishing count; building the result tuple does not.
    auto start = std::chrono::steady_clock::now();
    ExactStore store = new_exact_store(kind, root_account(limits), temp_dir, hint, CancelFlag());
    fill(store);
    ExactSummary summary = finish_exact_store(std::move(store));
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return BenchResult{summary.distinct_count, summary.runs_merged, summary.compactions, elapsed.count()};
  });
  return Py_BuildValue("(KKKd)", static_cast<unsigned long long>(result.distinct),
                       static_cast<unsigned long long>(result.runs_merged),
                       static_cast<unsigned long long>(result.compactions), result.seconds);
}

PyObject* exact_distinct_u64(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    need_args(nargs, 4, "exact_distinct_u64");
    std::string_view data = as_bytes(args[0]);
    // 24 bytes hold three values, while 20 leave a remainder of 4 and are refused.
    if (data.size() % 8 != 0) throw std::invalid_argument("data must hold whole u64 values");
    return run_bench(ExactValueKind::Unsigned, args[1], args[2], args[3], [&](ExactStore& store) {
      const size_t count = data.size() / 8;
      for (size_t i = 0; i < count; ++i) {
        uint64_t v;
        // memcpy is used because the bytes buffer need not be aligned for a u64.
        std::memcpy(&v, data.data() + 8 * i, 8);
        insert_exact_value(store, ExactValue::unsigned_value(v), i);
      }
    });
  });
}
QV_TEST_HOOK("exact_distinct_u64", exact_distinct_u64);

PyObject* exact_distinct_strings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    need_args(nargs, 5, "exact_distinct_strings");
    std::string_view offsets_bytes = as_bytes(args[0]);
    std::string_view data = as_bytes(args[1]);
    // At least one offset is needed. Exactly one means zero strings, and the fill loop then
    // inserts nothing.
    if (offsets_bytes.size() % 4 != 0 || offsets_bytes.size() < 4) throw std::invalid_argument("bad offsets");
    std::vector<int32_t> offsets(offsets_bytes.size() / 4);
    std::memcpy(offsets.data(), offsets_bytes.data(), offsets_bytes.size());
    for (size_t i = 0; i < offsets.size(); ++i) {
      // The negative test comes first because the cast would turn a negative offset into a huge
      // size. Together the checks keep every substr start in range and every length at zero or
      // more. The first offset need not be 0, nor the last reach the end of the data.
      if (offsets[i] < 0 || static_cast<size_t>(offsets[i]) > data.size() || (i > 0 && offsets[i] < offsets[i - 1])) {
        throw std::invalid_argument("offsets must ascend within the data");
      }
    }
    return run_bench(ExactValueKind::Bytes, args[2], args[3], args[4], [&](ExactStore& store) {
      // Offsets 0, 3, 3, 5 give strings of 3, 0 and 2 bytes at rows 0, 1 and 2. Writing i + 1 <
      // size() avoids the wrap that size() - 1 would have on an empty vector.
      for (size_t i = 0; i + 1 < offsets.size(); ++i) {
        std::string_view value = data.substr(offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i]));
        insert_exact_value(store, ExactValue::byte_value(value), i);
      }
    });
  });
}
QV_TEST_HOOK("exact_distinct_strings", exact_distinct_strings);

}  // namespace
}  // namespace qv::test
