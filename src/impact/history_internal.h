#pragma once
// The test seams of impact/history.h: functions that its source file defines
// for its own use, declared here for the tests and benchmarks that check them.
#include <memory_resource>
#include <string_view>
#include <unordered_set>

#include "impact/history.h"

namespace quorvel {

// The path without its last component's extension.
std::string_view strip_path_extension(std::string_view path);

// How one path token of a line names an old path: 0 in full, 1 relative to
// the referencing file, 2 as a module path, 3 by bare file name (unless the
// name is in `bare_names_excluded`); none when it does not.
std::optional<uint8_t> match_stale_path_token(std::string_view token, std::string_view referencing_path,
                                              std::string_view old_path,
                                              const std::pmr::unordered_set<std::string_view>& bare_names_excluded);

}  // namespace quorvel
