#pragma once
// The test seams of edges/semantic/nim.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/nim.h"

namespace quorvel {

// ".nim" or ".nims", compared lower-cased.
bool is_nim_path(std::string_view path);
// The routines and the types (indented, as in a type section) a text
// defines.
CaptureSet nim_defined_names(std::string_view text);
// The module paths of the text's import, from ... import and include lines:
// aliases cut, bracket groups (std/[os, strutils]) expanded, standard-library
// and package paths (std/..., pkg/...) left out.
CaptureSet nim_imported_modules(std::string_view text);

}  // namespace quorvel
