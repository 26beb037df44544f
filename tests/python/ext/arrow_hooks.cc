// Hooks into the Arrow layer and the stream arguments: dumping imported streams as Python values, the list
// extractions, and small C producers (a release-counting wrapper, a failing stream, a released stream).
#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "arrow/binary_array.h"
#include "arrow/display_text.h"
#include "arrow/nested_array.h"
#include "arrow/primitive_array.h"
#include "arrow/value_display.h"
#include "hooks.h"
#include "python/stream_args.h"

namespace qv::test {
namespace {

using namespace qv::arrow;
using py::ErrorAlreadySet;
using py::Ref;

// Wrapped around calls that return a new reference, so the reference is given up again when a
// later step throws. A function that succeeds hands its result on with release().
Ref checked(PyObject* object) { return Ref::checked(object); }

// Copies the text out, because the UTF-8 buffer belongs to the Python object. The explicit size
// keeps embedded NUL characters. An object that is not a str yields null with a Python error
// already set, which ErrorAlreadySet carries on.
std::string text_arg(PyObject* object) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) throw ErrorAlreadySet{};
  return std::string(text, static_cast<size_t>(size));
}

// Goes through decimal text, filling the buffer from the end: -120 writes 0, 2, 1 and then the
// sign, giving "-120". A 128-bit value needs at most 39 digits, so 48 characters leave room for
// the sign and the NUL.
PyObject* int128_to_python(__int128 value) {
  const bool negative = value < 0;
  // Negated as unsigned, because the smallest __int128 has no positive counterpart and negating it
  // as signed would overflow.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
  char digits[48];
  int pos = sizeof digits - 1;
  digits[pos] = '\0';
  // The body runs before the test so that zero still writes one digit.
  do {
    digits[--pos] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits[--pos] = '-';
  return PyLong_FromString(digits + pos, nullptr, 10);
}

// Declared ahead because cell and list_cells call each other for nested types.
PyObject* cell(const ArrayView& view, int64_t i);

// Builds a new list from the half-open range [start, end) of `values`; equal bounds give an empty
// list. It serves both one list slot's elements and, from arrow_dump, a whole column.
PyObject* list_cells(const ArrayView& values, int64_t start, int64_t end) {
  Ref list = checked(PyList_New(0));
  for (int64_t k = start; k < end; ++k) {
    Ref item = checked(cell(values, k));
    // PyList_Append takes its own reference, so `item` still drops its one at the end of each
    // pass.
    if (PyList_Append(list.get(), item.get()) < 0) throw ErrorAlreadySet{};
  }
  return list.release();
}

template <class T>
PyObject* integer_cell(const ArrayView& view, int64_t i) {
  const T value = PrimitiveArray<T>(view).value_unchecked(i);
  // The two branches keep the sign right: a uint64_t above INT64_MAX would come out negative
  // through the signed call.
  if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(value);
  else return PyLong_FromUnsignedLongLong(value);
}

// Reads the key of slot i from the index buffer, whose width depends on the dictionary's index
// type. The caller has already ruled out a null slot.
int64_t dictionary_index(const ArrayView& view, int64_t i) {
  DataType index;
  index.id = view.type().index_type;
  const int width = fixed_byte_width(index);
  // The raw buffer knows nothing of the view's offset, so it is added here: with offset 2, slot 3
  // and 16-bit indices, the key starts at byte (2 + 3) * 2 = 10.
  const uint8_t* at = view.buffer<uint8_t>(1) + (view.offset() + i) * width;
  int64_t value = 0;
  switch (index.id) {
    case TypeId::Int8: value = *reinterpret_cast<const int8_t*>(at); break;
    case TypeId::UInt8: value = *at; break;
    case TypeId::Int16: { int16_t v; std::memcpy(&v, at, 2); value = v; break; }
    case TypeId::UInt16: { uint16_t v; std::memcpy(&v, at, 2); value = v; break; }
    case TypeId::Int32: { int32_t v; std::memcpy(&v, at, 4); value = v; break; }
    case TypeId::UInt32: { uint32_t v; std::memcpy(&v, at, 4); value = v; break; }
    // The 64-bit index types end here, and their eight bytes are copied as they are.
    default: std::memcpy(&value, at, 8); break;
  }
  return value;
}

// Returns a new reference to the Python value of slot i, calling itself for children and
// dictionary values. A failure shows either as ErrorAlreadySet or as a null result from a Python
// call, so callers wrap the result in checked.
PyObject* cell(const ArrayView& view, int64_t i) {
  // Validity is tested before any value is read, so the unchecked accessors below only see valid
  // slots.
  if (!view.is_valid_unchecked(i)) Py_RETURN_NONE;
  switch (view.type().id) {
    case TypeId::Boolean: return PyBool_FromLong(BooleanArray(view).value_unchecked(i));
    case TypeId::Int8: return integer_cell<int8_t>(view, i);
    case TypeId::Int16: return integer_cell<int16_t>(view, i);
    // Dates and times come out as their stored integers, without the unit; in arrow_dump the unit
    // has to be read from the field's type text.
    case TypeId::Int32: case TypeId::Date32: case TypeId::Time32: return integer_cell<int32_t>(view, i);
    case TypeId::Int64: case TypeId::Date64: case TypeId::Time64: case TypeId::Timestamp: case TypeId::Duration:
      return integer_cell<int64_t>(view, i);
    case TypeId::UInt8: return integer_cell<uint8_t>(view, i);
    case TypeId::UInt16: return integer_cell<uint16_t>(view, i);
    case TypeId::UInt32: return integer_cell<uint32_t>(view, i);
    case TypeId::UInt64: return integer_cell<uint64_t>(view, i);
    // The float is widened to double exactly, so a stored 0.1f shows up as 0.10000000149011612 and
    // not as 0.1.
    case TypeId::Float32: return PyFloat_FromDouble(PrimitiveArray<float>(view).value_unchecked(i));
    case TypeId::Float64: return PyFloat_FromDouble(PrimitiveArray<double>(view).value_unchecked(i));
    case TypeId::Decimal128: return int128_to_python(Decimal128Array(view).value_unchecked(i));
    case TypeId::Utf8: case TypeId::LargeUtf8: case TypeId::Utf8View:
    case TypeId::Binary: case TypeId::LargeBinary: case TypeId::BinaryView: {
      std::string_view bytes;
      const TypeId id = view.type().id;
      // Text and binary types of the same offset width share a reader; they differ only in the
      // Python type built below.
      if (id == TypeId::Utf8 || id == TypeId::Binary) bytes = BinaryArray(view).value_unchecked(i);
      else if (id == TypeId::LargeUtf8 || id == TypeId::LargeBinary) bytes = LargeBinaryArray(view).value_unchecked(i);
      else bytes = BinaryViewArray(view).value_unchecked(i);
      const auto size = static_cast<Py_ssize_t>(bytes.size());
      if (id == TypeId::Utf8 || id == TypeId::LargeUtf8 || id == TypeId::Utf8View) {
        // Python decodes strictly here, so bytes that are not UTF-8 give null with a
        // UnicodeDecodeError set instead of a damaged str.
        return PyUnicode_FromStringAndSize(bytes.data(), size);
      }
      return PyBytes_FromStringAndSize(bytes.data(), size);
    }
    case TypeId::FixedSizeBinary: {
      const int32_t width = view.type().width;
      // Values lie back to back without offsets: with width 4, view offset 1 and slot 2, the bytes
      // are 12 up to 16.
      return PyBytes_FromStringAndSize(view.buffer<char>(1) + (view.offset() + i) * width, width);
    }
    case TypeId::List: {
      ListArray list(view);
      return list_cells(list.values(), list.value_start_unchecked(i), list.value_end_unchecked(i));
    }
    case TypeId::LargeList: {
      LargeListArray list(view);
      return list_cells(list.values(), list.value_start_unchecked(i), list.value_end_unchecked(i));
    }
    case TypeId::FixedSizeList: {
      FixedSizeListArray list(view);
      return list_cells(list.values(), list.value_start_unchecked(i), list.value_end_unchecked(i));
    }
    case TypeId::Struct: {
      StructArray row(view);
      Ref dict = checked(PyDict_New());
      for (int64_t k = 0; k < row.num_fields(); ++k) {
        // Children are read at the struct's own row number, and the struct's null test above has
        // already run, so a null struct gives None and not a dict of None values.
        Ref value = checked(cell(row.field(k), i));
        // Keyed by name, so of two fields with the same name only the later one remains in the
        // dict.
        if (PyDict_SetItemString(dict.get(), row.field_info(k).name.c_str(), value.get()) < 0) throw ErrorAlreadySet{};
      }
      return dict.release();
    }
    // A list of (key, item) pairs rather than a dict keeps the entry order and repeated keys, and
    // allows keys Python cannot hash, such as lists.
    case TypeId::Map: {
      MapArray map(view);
      Ref list = checked(PyList_New(0));
      const ArrayView keys = map.keys();
      const ArrayView items = map.items();
      for (int64_t k = map.value_start_unchecked(i); k < map.value_end_unchecked(i); ++k) {
        Ref key = checked(cell(keys, k));
        Ref item = checked(cell(items, k));
        Ref pair = checked(PyTuple_Pack(2, key.get(), item.get()));
        if (PyList_Append(list.get(), pair.get()) < 0) throw ErrorAlreadySet{};
      }
      return list.release();
    }
    case TypeId::Dictionary:
      // The dictionary's value goes through cell again, so a valid index that points at a null
      // dictionary entry also gives None.
      return cell(view.dictionary_array(), dictionary_index(view, i));
    default:
      // The error names the type, so a test that meets a type without a case here sees which one
      // it was.
      PyErr_SetString(PyExc_NotImplementedError, display_text(view.type()).c_str());
      throw ErrorAlreadySet{};
  }
}

// Keys and values become bytes, not str, so metadata that is not UTF-8 survives. A repeated key
// keeps its last value.
PyObject* metadata_dict(const Metadata& metadata) {
  Ref dict = checked(PyDict_New());
  for (const auto& [key, value] : metadata) {
    Ref k = checked(PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    Ref v = checked(PyBytes_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) throw ErrorAlreadySet{};
  }
  return dict.release();
}

// arrow_dump(stream) -> {"fields": [(name, display text, nullable, metadata)], "metadata": {...},
//                        "batches": [[column cells...]...]}
PyObject* arrow_dump(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 1) throw std::invalid_argument("arrow_dump(stream)");
    StreamReader reader = py::import_stream_argument(args[0], "source");
    // Held by reference and read again after the last batch, so `reader` has to stay alive until
    // the result is built.
    const Schema& schema = *reader.schema();
    Ref fields = checked(PyList_New(0));
    for (const Field& field : schema.fields) {
      Ref meta = checked(metadata_dict(field.metadata));
      // The name is passed with its length, so NUL bytes in it are kept. "O" takes a new
      // reference, which leaves `meta` free to drop its own.
      Ref entry = checked(Py_BuildValue("(s#sOO)", field.name.data(), static_cast<Py_ssize_t>(field.name.size()),
                                        display_text(field.type).c_str(), field.nullable ? Py_True : Py_False,
                                        meta.get()));
      if (PyList_Append(fields.get(), entry.get()) < 0) throw ErrorAlreadySet{};
    }
    Ref batches = checked(PyList_New(0));
    // Each batch stays separate in the result; a stream without batches still reports its fields,
    // with an empty batch list.
    while (std::optional<RecordBatch> batch = reader.next()) {
      Ref columns = checked(PyList_New(0));
      for (int64_t k = 0; k < batch->num_columns(); ++k) {
        const ArrayView column = batch->column(k);
        Ref cells = checked(list_cells(column, 0, column.length()));
        if (PyList_Append(columns.get(), cells.get()) < 0) throw ErrorAlreadySet{};
      }
      if (PyList_Append(batches.get(), columns.get()) < 0) throw ErrorAlreadySet{};
    }
    Ref meta = checked(metadata_dict(schema.metadata));
    return Py_BuildValue("{sOsOsO}", "fields", fields.get(), "metadata", meta.get(), "batches", batches.get());
  });
}
QV_TEST_HOOK("arrow_dump", arrow_dump);

// display_cells(stream) -> [[display text, or None for a null slot, per row] per column], all batches
PyObject* display_cells(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  // Makes one list and one ValueDisplay per schema field before reading, then appends every
  // batch's rows to them. Two batches of 2 and 3 rows thus give lists of 5, and a stream without
  // batches gives one empty list per column.
  return py::guarded([&]() -> PyObject* {
    if (nargs != 1) throw std::invalid_argument("display_cells(stream)");
    StreamReader reader = py::import_stream_argument(args[0], "source");
    const Schema& schema = *reader.schema();
    std::vector<ValueDisplay> displays;
    Ref columns = checked(PyList_New(0));
    for (const Field& field : schema.fields) {
      displays.emplace_back(field.type);
      Ref cells = checked(PyList_New(0));
      if (PyList_Append(columns.get(), cells.get()) < 0) throw ErrorAlreadySet{};
    }
    std::string text;
    while (std::optional<RecordBatch> batch = reader.next()) {
      for (int64_t k = 0; k < batch->num_columns(); ++k) {
        const ArrayView column = batch->column(k);
        for (int64_t row = 0; row < column.length(); ++row) {
          Ref item;
          if (column.is_valid_unchecked(row)) {
            // The buffer is reused for each cell and append adds to its end, so without the clear
            // a cell would also carry the text before it.
            text.clear();
            displays[static_cast<size_t>(k)].append(text, column, row);
            item = checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
          } else {
            // Ref gives up a reference when it goes, so None needs one of its own here.
            item = Ref::checked(Py_NewRef(Py_None));
          }
          // PyList_GetItem returns a borrowed reference, kept alive by `columns`; it must not be
          // put in a Ref, which would drop a reference it does not own.
          if (PyList_Append(PyList_GetItem(columns.get(), k), item.get()) < 0) throw ErrorAlreadySet{};
        }
      }
    }
    return columns.release();
  });
}
QV_TEST_HOOK("display_cells", display_cells);

// extract_sources(obj) -> number of readers
PyObject* extract_sources(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    // A call without arguments counts as passing None. The readers are counted and dropped without
    // a batch being read.
    auto readers = py::extract_sources(nargs > 0 ? args[0] : Py_None);
    return PyLong_FromSize_t(readers.size());
  });
}
QV_TEST_HOOK("extract_sources", extract_sources);

// extract_references([obj]) -> list of names
PyObject* extract_references(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    // Unlike extract_sources, a missing argument is passed as nullptr, which stays distinct from
    // an explicit None.
    auto references = py::extract_references(nargs > 0 ? args[0] : nullptr);
    Ref names = checked(PyList_New(0));
    for (const auto& [name, reader] : references) {
      Ref text = checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
      if (PyList_Append(names.get(), text.get()) < 0) throw ErrorAlreadySet{};
    }
    return names.release();
  });
}
QV_TEST_HOOK("extract_references", extract_references);

// extract_text_list(obj, parameter) -> list of str
PyObject* extract_text_list(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 2) throw std::invalid_argument("extract_text_list(obj, parameter)");
    // Kept in a local string because the call below takes only a pointer to its characters.
    const std::string parameter = text_arg(args[1]);
    auto texts = py::extract_text_list(args[0], parameter.c_str());
    Ref list = checked(PyList_New(0));
    for (const std::string& text : texts) {
      Ref item = checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
      if (PyList_Append(list.get(), item.get()) < 0) throw ErrorAlreadySet{};
    }
    return list.release();
  });
}
QV_TEST_HOOK("extract_text_list", extract_text_list);

// --- Small C producers ---

std::atomic<int64_t> g_releases{0};

// Wraps another stream: counts releases, can fail get_schema (1) or get_next (2), and can rename the schema's
// first field to any bytes.
struct Wrapper {
  // Owned by the wrapper: wrap_stream moves the stream in, and wrapper_release releases it.
  ArrowArrayStream inner;
  int fail_at;
  std::string error;
  std::optional<std::string> first_name;
};

Wrapper* wrapper_of(ArrowArrayStream* stream) { return static_cast<Wrapper*>(stream->private_data); }

int wrapper_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  Wrapper* w = wrapper_of(stream);
  // Fails before the inner stream is asked, leaving `out` untouched. A nonzero code is how the
  // Arrow C stream interface reports an error.
  if (w->fail_at == 1) return 22;
  const int code = w->inner.get_schema(&w->inner, out);
  // The name points into the wrapper, which outlives the schema: the reader imports it before it asks for batches.
  if (code == 0 && w->first_name && out->n_children > 0) out->children[0]->name = w->first_name->c_str();
  return code;
}
int wrapper_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  Wrapper* w = wrapper_of(stream);
  // The schema call still succeeds in this mode, so the error first appears when a batch is asked
  // for, and on every such call.
  if (w->fail_at == 2) return 5;
  return w->inner.get_next(&w->inner, out);
}
const char* wrapper_get_last_error(ArrowArrayStream* stream) {
  Wrapper* w = wrapper_of(stream);
  // With a failure mode set, the text is the wrapper's own; the pointer stays good only until
  // wrapper_release deletes the wrapper.
  return w->fail_at != 0 ? w->error.c_str() : w->inner.get_last_error(&w->inner);
}
// Releases the inner stream before freeing the wrapper that holds it, then clears `release`, the
// interface's mark for a released stream. The ArrowArrayStream struct itself is left to its owner,
// here the capsule's destructor.
void wrapper_release(ArrowArrayStream* stream) {
  Wrapper* w = wrapper_of(stream);
  if (w->inner.release != nullptr) w->inner.release(&w->inner);
  delete w;
  stream->release = nullptr;
  g_releases.fetch_add(1);
}

// Runs when Python drops the capsule. A consumer that moved the stream out has cleared `release`,
// so then only the struct is freed; otherwise the stream is released first.
void capsule_destructor(PyObject* capsule) {
  auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) {
    // A destructor has no caller to report to, so the failed lookup's error must not linger.
    PyErr_Clear();
    return;
  }
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

// wrap_stream(obj_with_arrow_c_stream, fail_at=0, error="", first_name=None) -> capsule of a counting wrapper
// around obj's stream; `error` and `first_name` may be str or bytes
PyObject* wrap_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs < 1) throw std::invalid_argument("wrap_stream(obj, fail_at=0, error='', first_name=None)");
    Ref inner_capsule = checked(PyObject_CallMethod(args[0], "__arrow_c_stream__", nullptr));
    auto* inner = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(inner_capsule.get(), "arrow_array_stream"));
    if (inner == nullptr) throw ErrorAlreadySet{};
    auto* w = new Wrapper{};
    std::memcpy(&w->inner, inner, sizeof *inner);
    // Completes the move: the copy in the wrapper is now the owner, and the source capsule's
    // destructor will find nothing to release. Without this the inner stream would be released
    // twice.
    inner->release = nullptr;
    w->fail_at = nargs > 1 ? static_cast<int>(PyLong_AsLong(args[1])) : 0;
    w->error = nargs > 2 ? string_arg(args[2]) : std::string();
    if (nargs > 3 && args[3] != Py_None) w->first_name = string_arg(args[3]);
    auto* stream = new ArrowArrayStream{wrapper_get_schema, wrapper_get_next, wrapper_get_last_error,
                                        wrapper_release, w};
    PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", capsule_destructor);
    if (capsule == nullptr) {
      // No capsule exists to run the destructor, so the stream and wrapper are freed by hand; this
      // also adds one to the release count. The null returned below carries Python's error.
      stream->release(stream);
      delete stream;
    }
    return capsule;
  });
}
QV_TEST_HOOK("wrap_stream", wrap_stream);

// The count runs over the whole process and is not reset, so a test compares it before and after
// its own streams.
PyObject* release_count(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return PyLong_FromLongLong(g_releases.load());
}
QV_TEST_HOOK("release_count", release_count);

// released_stream_capsule() -> an "arrow_array_stream" capsule whose stream is already released.
PyObject* released_stream_capsule(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  // Zero-initialised, so `release` is null, which marks a released stream; the capsule's
  // destructor then frees only the struct.
  auto* stream = new ArrowArrayStream{};
  PyObject* capsule = PyCapsule_New(stream, "arrow_array_stream", capsule_destructor);
  if (capsule == nullptr) delete stream;
  return capsule;
}
QV_TEST_HOOK("released_stream_capsule", released_stream_capsule);

}  // namespace
}  // namespace qv::test
