#pragma once
// The test seams of edges/semantic/css.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/css.h"

namespace quorvel {

// Whether the extension, lower-cased, is ".css", ".scss", ".less" or ".sass".
bool is_css_file(std::string_view path);
// The references an import target makes: the target itself and, when its
// last segment has no extension, the partial and plain file names with each
// stylesheet extension, under the target's directory.
std::vector<std::string> css_import_references(std::string_view target);

}  // namespace quorvel
