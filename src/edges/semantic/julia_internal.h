#pragma once
// The test seams of edges/semantic/julia.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/julia.h"

namespace quorvel {

// ".jl", compared lower-cased.
bool is_julia_path(std::string_view path);
// The structs, abstract types, functions, macros and one-line functions (in
// the first column) that a text defines.
CaptureSet julia_defined_names(std::string_view text);
// The modules of the text's using and import lists and the paths of its
// include calls. A list runs on over the next line only after a trailing
// comma, and the names after a colon (import Foo: bar) are no modules.
CaptureSet julia_references(std::string_view text);

}  // namespace quorvel
