#pragma once
// The test seams of edges/semantic/openapi.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/openapi.h"

namespace quorvel {

// Whether the extension, lower-cased, is ".yml", ".yaml" or ".json".
bool has_openapi_extension(std::string_view path);
// Whether one of the first five lines holds "openapi:" or "swagger:".
bool looks_like_openapi(std::string_view text);
// The names defined directly under `components:` / `  schemas:` (keys
// indented by exactly 4 that end the line with ":").
std::unordered_set<std::string> openapi_schema_definitions(std::string_view text);
// The files (text before "#") that `$ref`s point into, trimmed.
std::unordered_set<std::string> openapi_external_refs(std::string_view text);

}  // namespace quorvel
