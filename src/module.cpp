// The extension module `_quorvel`: multi-phase initialisation with a single
// execution step that adds the functions, classes, constants and exception
// types, in a fixed order, each through one routine that keeps `__all__`.
#include "pybridge/args.h"
#include "pybridge/binding.h"
#include "pybridge/classes.h"
#include "pybridge/errors.h"
#include "pybridge/functions.h"
#include "types/scoring_mode.h"

#ifdef QUORVEL_TEST_HOOKS
#include "pybridge/test_hook.h"
#endif

namespace quorvel::py {
namespace {

// Appends `name` to the module's `__all__` (created when missing), then sets
// the attribute. Consumes `value`; false with an exception set on failure.
bool add(PyObject* module, const char* name, PyRef value) {
  // A constructor that failed arrives as an empty reference with its exception already set, so
  // callers may pass a new object without checking it.
  if (!value) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing `__all__` is answered with a new list; any other lookup error goes to the
    // caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    // The list is attached while still empty; `all` refers to the same object, so the append below
    // also changes what the module holds.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    std::string type = type_name_of(all.get());
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'PyList'", type.c_str());
    return false;
  }
  PyRef key = PyRef::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, value.get()) == 0;
}

// Adds the definitions in the half-open range from `from` to `to`; `to` must not pass the end of
// the table. The function objects keep pointers to their table entries, so the table has to
// outlive them.
bool add_functions(PyObject* module, PyObject* module_name, size_t from, size_t to) {
  std::span<PyMethodDef> defs = function_defs();
  for (size_t i = from; i < to; ++i) {
    if (!add(module, defs[i].ml_name, PyRef::steal(PyCFunction_NewEx(&defs[i], module, module_name)))) return false;
  }
  return true;
}

bool add_class(PyObject* module, PyClass cls) { return add(module, class_name(cls), PyRef::borrow(class_type(cls))); }

// Empty with an exception set when a Python call fails; `add` turns that into false.
PyRef scoring_modes_list() {
  std::vector<std::string> names = scoring_mode_names();
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const std::string& name : names) {
    PyRef item = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
  }
  return list;
}

// The chain stops at the first failure, and its order is the order in which names are appended to
// `__all__`. The functions are split at index 6: entries 0 to 5 come before ScoredState and
// CancelToken, the rest after them, so an entry inserted among the first six pushes another across
// the split.
bool add_all(PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyObject* name = module_name.get();
  return add_functions(module, name, 0, 6) &&  //
         add_class(module, PyClass::ScoredState) &&
         add_class(module, PyClass::CancelToken) &&
         add_functions(module, name, 6, function_defs().size()) &&
         add_class(module, PyClass::ProjectGraph) &&
         add_class(module, PyClass::QuotientGraph) &&
         add_class(module, PyClass::ModuleMetrics) &&
         add(module, "DEFAULT_TAU", PyRef::steal(PyFloat_FromDouble(kDefaultTau))) &&
         add(module, "DEFAULT_ALPHA", PyRef::steal(PyFloat_FromDouble(kDefaultAlpha))) &&
         add(module, "DEFAULT_CORE_BUDGET_FRACTION", PyRef::steal(PyFloat_FromDouble(kDefaultCoreBudgetFraction))) &&
         add(module, "DEFAULT_SCORING", PyRef::steal(PyUnicode_FromString(kDefaultScoring))) &&
         add(module, "DEFAULT_TIMEOUT", PyRef::steal(PyLong_FromUnsignedLongLong(kDefaultTimeout))) &&
         add(module, "SCORING_MODES", scoring_modes_list()) &&
         add(module, "GitError", PyRef::borrow(git_error_type())) &&
         add(module, "ComputeTimeoutError", PyRef::borrow(compute_timeout_error_type()));
}

int module_exec(PyObject* module) {
  PyObject* done = enter([&]() -> PyRef {
    if (!module) {
      // An exception that is already pending is kept, since it tells more about the cause than
      // this general one.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "quorvel: no module object to initialise");
      return {};
    }
    if (!PyModule_Check(module)) {
      std::string type = type_name_of(module);
      PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'PyModule'", type.c_str());
      return {};
    }
    if (!add_all(module)) return {};
    if (!register_finalizing_thread_mark()) return {};
#ifdef QUORVEL_TEST_HOOKS
    if (!add_test_hook(module)) return {};
#endif
    // None only stands for success here: an empty reference means failure, which becomes -1 below,
    // and the reference to None is dropped.
    return PyRef::borrow(Py_None);
  });
  if (!done) return -1;
  Py_DECREF(done);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The 0 is the per-module state size; multi-phase initialisation needs it to be non-negative.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_quorvel", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quorvel::py

// Returns the definition rather than a module: the import system creates the module from it and
// then runs the execution slot. The part after `PyInit_` must match the module's name for the
// import to find it.
PyMODINIT_FUNC PyInit__quorvel(void) { return PyModuleDef_Init(&quorvel::py::module_def); }
