#pragma once
// The test seams of git/cat_file.h: functions that its source file defines for
// its own use, declared here for the tests and benchmarks that check them.
#include "git/cat_file.h"

namespace quorvel {

// The entries of a tree object's body whose ids are `id_bytes` long (20 for
// SHA-1, 32 for SHA-256), in stored order; none for a malformed body.
std::optional<std::vector<TreeObjectEntry>> parse_tree_object(std::string_view body, size_t id_bytes);

}  // namespace quorvel
