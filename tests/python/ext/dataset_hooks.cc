// Hooks into the dataset-rule state for the Python tests.
//
// column_aggregates(stream, column) -> dict
//     Folds every batch's column into an integer total (integer columns only, else None), a float total
//     (sum, compensation and value) and a running statistic (count, mean, m2, std_dev), as the sum, balance,
//     mean and std_dev rules do.
// ratio_verdicts(n, rows, bound) -> (below_minimum, above_maximum)
//     The exact ratio test of n of `rows` rows against `bound` taken as a minimum and as a maximum.
#include <optional>
#include <stdexcept>

#include "execution/column_total.h"
#include "execution/ratio_bounds.h"
#include "execution/running_statistic.h"
#include "hooks.h"
#include "plan/value_kind.h"
#include "python/stream_args.h"

namespace qv::test {
namespace {

using py::ErrorAlreadySet;
using py::Ref;

// hi * 2^64 + lo, exact at any sign.
PyObject* int128_object(__int128 value) {
  Ref high = Ref::checked(PyLong_FromLongLong(static_cast<long long>(value >> 64)));
  Ref shift = Ref::checked(PyLong_FromLong(64));
  Ref shifted = Ref::checked(PyNumber_Lshift(high.get(), shift.get()));
  Ref low = Ref::checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
  return PyNumber_Add(shifted.get(), low.get());
}

void set_item(PyObject* dict, const char* key, PyObject* value) {
  Ref owned = Ref::checked(value);
  if (PyDict_SetItemString(dict, key, owned.get()) < 0) throw ErrorAlreadySet{};
}

PyObject* column_aggregates(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 2) throw std::invalid_argument("column_aggregates takes a stream and a column index");
    arrow::StreamReader reader = py::import_arrow_stream(args[0], "source");
    const int64_t column = static_cast<int64_t>(u64_arg(args[1]));
    if (column >= static_cast<int64_t>(reader.schema()->fields.size())) throw std::invalid_argument("no such column");
    const ValueKind kind = value_kind_of(reader.schema()->fields[static_cast<size_t>(column)].type);
    const bool integer = kind.code >= ValueKindCode::I8 && kind.code <= ValueKindCode::U64;
    ColumnTotal exact = ColumnTotal::integer();
    ColumnTotal floating = ColumnTotal::floating();
    StatisticState statistic;
    statistic.rule.kind = kind;
    statistic.rule.statistic = StatisticKind::StdDev;
    py::without_gil([&] {
      while (std::optional<arrow::RecordBatch> batch = reader.next()) {
        const arrow::ArrayView view = batch->column(column);
        if (integer) add_column_total(exact, kind, view);
        add_column_total(floating, kind, view);
        update_statistic_state(statistic, view);
      }
    });
    Ref dict = Ref::checked(PyDict_New());
    if (integer) {
      set_item(dict.get(), "integer_total", int128_object(exact.total));
    } else {
      Py_INCREF(Py_None);
      set_item(dict.get(), "integer_total", Py_None);
    }
    set_item(dict.get(), "sum", PyFloat_FromDouble(floating.sum));
    set_item(dict.get(), "compensation", PyFloat_FromDouble(floating.compensation));
    set_item(dict.get(), "total", PyFloat_FromDouble(floating.float_value()));
    set_item(dict.get(), "count", PyLong_FromUnsignedLongLong(statistic.count));
    set_item(dict.get(), "mean", PyFloat_FromDouble(statistic.mean));
    set_item(dict.get(), "m2", PyFloat_FromDouble(statistic.m2));
    set_item(dict.get(), "std_dev", PyFloat_FromDouble(statistic.count == 0 ? 0.0 : statistic.value()));
    return dict.release();
  });
}
QV_TEST_HOOK("column_aggregates", column_aggregates);

PyObject* ratio_verdicts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject*) {
  return py::guarded([&]() -> PyObject* {
    if (nargs != 3) throw std::invalid_argument("ratio_verdicts takes n, rows and a bound");
    const uint64_t n = u64_arg(args[0]);
    const uint64_t rows = u64_arg(args[1]);
    const double bound = PyFloat_AsDouble(args[2]);
    if (bound == -1.0 && PyErr_Occurred()) throw ErrorAlreadySet{};
    return Py_BuildValue("(OO)", ratio_below_minimum(n, rows, bound) ? Py_True : Py_False,
                         ratio_above_maximum(n, rows, bound) ? Py_True : Py_False);
  });
}
QV_TEST_HOOK("ratio_verdicts", ratio_verdicts);

}  // namespace
}  // namespace qv::test
