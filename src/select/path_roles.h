#pragma once
// The role weight of a file path: generated code and examples, docs, vendored
// or fixture trees weigh less than the project's own code.
#include <string>
#include <string_view>
#include <unordered_set>

namespace quorvel {

// 0.1 for a generated path, 0.15 for an example, documentation, vendor,
// fixture or similar path (by whole components or the file stem), else 1.0.
double path_role_weight(std::string_view path);

}  // namespace quorvel
