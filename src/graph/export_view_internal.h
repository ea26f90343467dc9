#pragma once
// The test seams of graph/export_view.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "graph/export_view.h"

namespace quorvel {

// The path below `root` when the root is a prefix of it by whole components,
// else the path unchanged; as text (invalid UTF-8 replaced).
std::string relative_display_path(std::string_view path, std::string_view root);

// The view's name for a root: its last component when that is a plain name
// and valid text, else "unknown".
std::string export_view_name(std::string_view root);

}  // namespace quorvel
