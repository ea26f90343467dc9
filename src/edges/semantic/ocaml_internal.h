#pragma once
// The test seams of edges/semantic/ocaml.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/ocaml.h"

namespace quorvel {

// ".ml" or ".mli", compared lower-cased.
bool is_ocaml_path(std::string_view path);
// The modules a text opens or includes (their first component).
CaptureSet ocaml_opened_modules(std::string_view text);
// The modules, let bindings (the first word after let), values and types a
// text defines.
CaptureSet ocaml_defined_names(std::string_view text);

}  // namespace quorvel
