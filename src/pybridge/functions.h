#pragma once
// The module's twenty-one functions: their descriptions (name, docstring with
// text signature, parameters and defaults) and bodies. The framework parses and
// converts the arguments; each body (fn_<name>.cpp) receives them converted.
#include <cstddef>
#include <span>

#include "pybridge/args.h"

namespace quorvel::py {

// A body returns the result (a new reference) or an empty PyRef with the
// Python exception set.
using Body = PyRef (*)(const ParsedArgs& args);

// The method definitions in the order the module adds them.
std::span<PyMethodDef> function_defs();

// Defaults that the module also exports as constants.
inline constexpr double kDefaultTau = 0.05;
inline constexpr double kDefaultAlpha = 0.6;
inline constexpr double kDefaultCoreBudgetFraction = 0.4;
inline constexpr const char* kDefaultScoring = "ego";
inline constexpr uint64_t kDefaultTimeout = 300;

}  // namespace quorvel::py
