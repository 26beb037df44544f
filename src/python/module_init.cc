// The only exported symbol of `_quorvalent`: multi-phase initialisation with a single execution slot.
#include "python/module.h"

namespace {

int exec_module(PyObject* module) { return qv::py::init_module(module); }

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_quorvalent",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__quorvalent(void) {
  return PyModuleDef_Init(&g_module_def);
}
