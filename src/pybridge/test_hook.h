#pragma once
// A hidden `_test_hook` function, compiled only with QUORVEL_TEST_HOOKS, that
// lets the Python tests drive the error mapping, the panic trap and the
// deferred release of references. It is not part of `__all__`.
#include "pybridge/py_ref.h"

namespace quorvel::py {

bool add_test_hook(PyObject* module);

}  // namespace quorvel::py
