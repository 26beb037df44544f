/*
 * Sorts the arguments of a vector call into one slot per parameter and words the TypeError for a
 * call that does not fit. Positional arguments go in first, then keywords by name, then the
 * required slots are tested for gaps, so a surplus or unknown argument is reported before a
 * missing one. A null slot means not given, which both the duplicate test and the gap test rely
 * on.
 */
#include "python/binder.h"

#include <cstring>
#include <vector>

namespace qv::py {

std::string quoted_name_list(const char* const* names, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      if (count == 2) {
        out += " and ";
      } else if (i + 1 == count) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += "'";
    out += names[i];
    out += "'";
  }
  return out;
}

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots) {
  const std::string function = std::string(signature.function) + "()";
  // Clearing comes first because the tests below read null as not given, whatever the caller's
  // array held.
  for (size_t i = 0; i < signature.count; ++i) slots[i] = nullptr;

  const auto given = static_cast<size_t>(nargs);
  if (given > signature.count) {
    const char* verb = given == 1 ? "was" : "were";
    if (signature.required == signature.count) {
      PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given", function.c_str(),
                   signature.count, given, verb);
    } else {
      PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given",
                   function.c_str(), signature.required, signature.count, given, verb);
    }
    return false;
  }
  for (size_t i = 0; i < given; ++i) slots[i] = args[i];

  Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* name_object = PyTuple_GetItem(kwnames, k);
    if (name_object == nullptr) return false;
    Py_ssize_t name_size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(name_object, &name_size);
    if (name == nullptr) return false;
    size_t index = signature.count;
    for (size_t i = 0; i < signature.count; ++i) {
      // Comparing lengths first keeps memcmp inside the parameter name and stops a prefix from
      // matching, as "key" would for "keys".
      if (std::strlen(signature.parameters[i]) == static_cast<size_t>(name_size) &&
          std::memcmp(signature.parameters[i], name, static_cast<size_t>(name_size)) == 0) {
        index = i;
        break;
      }
    }
    if (index == signature.count) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%s'", function.c_str(), name);
      return false;
    }
    // Catches a parameter given both by position and by keyword.
    if (slots[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", function.c_str(), name);
      return false;
    }
    // Keyword values follow the positional ones in `args`, in the order of `kwnames`: with nargs
    // 2, keyword 0 is args[2].
    slots[index] = args[nargs + k];
  }

  std::vector<const char*> missing;
  // Optional parameters are not tested; their null slots are left for the caller to interpret.
  for (size_t i = 0; i < signature.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(signature.parameters[i]);
  }
  if (!missing.empty()) {
    std::string names = quoted_name_list(missing.data(), missing.size());
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s", function.c_str(),
                 missing.size(), missing.size() == 1 ? "" : "s", names.c_str());
    return false;
  }
  return true;
}

}  // namespace qv::py
