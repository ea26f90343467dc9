#pragma once
// The test seams of impact/line_rules.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "impact/line_rules.h"

namespace quorvel {

// Whether some "from "/"import "/"use " line of `text` holds both words as
// whole words.
bool import_line_names_both(std::string_view text, std::string_view a, std::string_view b);

// Whether a component of `path` (source-layout names and one-byte names
// passed over), lower-cased, is in `names`.
bool path_has_listed_component(std::string_view path, const std::unordered_set<std::string>& names);

}  // namespace quorvel
