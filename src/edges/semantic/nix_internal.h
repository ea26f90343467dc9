#pragma once
// The test seams of edges/semantic/nix.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/nix.h"

namespace quorvel {

// ".nix", compared lower-cased.
bool is_nix_path(std::string_view path);
// Every path a text imports, passes to callPackage or writes as a ./ literal,
// verbatim.
CaptureSet nix_referenced_paths(std::string_view text);

}  // namespace quorvel
