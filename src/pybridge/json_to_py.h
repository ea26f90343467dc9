#pragma once
// JSON models as Python objects: objects become dicts in their key order,
// arrays lists, integers ints, floats floats, null None.
#include "pybridge/py_ref.h"
#include "util/json.h"

namespace quorvel::py {

// Null PyRef with the host's exception set on failure.
PyRef json_value_to_py(const Json& value);

}  // namespace quorvel::py
