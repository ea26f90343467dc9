#pragma once
// The test seams of edges/semantic/latex.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/latex.h"

namespace quorvel {

// ".tex", ".sty", ".cls" or ".bib", compared lower-cased.
bool is_latex_path(std::string_view path);
// Every reference of a text: input, include, subfile and subimport arguments
// as written, package and bibliography lists split at commas and trimmed.
CaptureSet latex_references(std::string_view text);

}  // namespace quorvel
