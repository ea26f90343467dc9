#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef_Slot quorvel_slots[] = {{0, nullptr}};
static PyModuleDef quorvel_def = {PyModuleDef_HEAD_INIT, "_quorvel", "", 0, nullptr, quorvel_slots,
                                  nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit__quorvel(void) { return PyModuleDef_Init(&quorvel_def); }
