#pragma once
// The test seams of edges/semantic/r_lang.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/r_lang.h"

namespace quorvel {

// ".r" or ".rmd", compared lower-cased.
bool is_r_path(std::string_view path);
// The functions assigned with <-, and the first quoted arguments of setClass
// and setMethod calls.
CaptureSet r_defined_names(std::string_view text);
// The quoted paths of the text's source calls.
CaptureSet r_sourced_paths(std::string_view text);
// The 33 words never taken as calls of user functions.
bool is_r_common_word(std::string_view word);

}  // namespace quorvel
