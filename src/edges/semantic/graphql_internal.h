#pragma once
// The test seams of edges/semantic/graphql.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/graphql.h"

namespace quorvel {

// Whether the extension, lower-cased, is ".graphql" or ".gql".
bool is_graphql_path(std::string_view path);
// The type names a text uses: capitalised field and argument types (built-in
// scalars left out), implemented interfaces and union members.
std::unordered_set<std::string> graphql_type_references(std::string_view text);

}  // namespace quorvel
