#pragma once
// The test seams of render/context_result.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "render/context_result.h"

namespace quorvel {

// The symbol of an unlabelled fragment: the first definition pattern of its
// kind that matches, trimmed (a section's cut to 50 characters).
std::optional<std::string> symbol_from_content(FragmentKind kind, std::string_view content);
// The same name whole (a section's not cut).
std::optional<std::string> symbol_name_from_content(FragmentKind kind, std::string_view content);

}  // namespace quorvel
