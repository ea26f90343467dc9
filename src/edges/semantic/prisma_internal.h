#pragma once
// The test seams of edges/semantic/prisma.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/prisma.h"

namespace quorvel {

// Whether the extension, lower-cased, is ".prisma".
bool is_prisma_schema_path(std::string_view path);
// A ".ts", ".js", ".tsx" or ".jsx" fragment that mentions `prisma.<member>`
// or "@prisma/client".
bool is_prisma_client_fragment(const Fragment& fragment);
// The capitalised words of at least two characters, scalar types left out.
std::unordered_set<std::string> prisma_referenced_types(std::string_view text);

}  // namespace quorvel
