// The module face: the function table and the initialisation step that fills a new module object.
#pragma once

#include "base/version.h"
#include "python/py.h"

namespace qv::py {

inline constexpr const char* kModuleVersion = kEngineVersion;

//! Appends `name` to the module's `__all__`, creating the list on first use.
void append_to_all(PyObject* module, const char* name);

//! Adds one built-in function bound to `module` and records its name in `__all__`. `def` must outlive the
//! module (a static table entry).
void add_function(PyObject* module, PyMethodDef* def);

//! Adds the nine exception attributes in their fixed order, recording each in `__all__`.
void add_exception_attributes(PyObject* module);

//! The execution slot of `_quorvalent`: functions, exception attributes, then `__version__`.
int init_module(PyObject* module);

}  // namespace qv::py
