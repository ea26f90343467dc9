#pragma once
// The test seams of edges/semantic/perl.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/perl.h"

namespace quorvel {

// ".pl", ".pm" or ".t", compared lower-cased.
bool is_perl_path(std::string_view path);
// The modules of the text's use lines (pragmas excepted) and the modules and
// files of its require lines, as written.
CaptureSet perl_used_modules(std::string_view text);

}  // namespace quorvel
