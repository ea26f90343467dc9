#pragma once
// The test seams of edges/semantic/go.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/go.h"

namespace quorvel {

// Whether the lower-cased extension is in `go_extensions()` (".go").
bool is_go_path(std::string_view path);

// The import paths of a text, each once, in order of appearance. Reads
// `import "p"`, `import alias "p"` and import blocks, also a block that opens
// and closes on one line (`import ("a"; "b")`).
std::vector<std::string> parse_go_imports(std::string_view text);
// The name of the first package clause, case kept.
std::optional<std::string> go_package_name(std::string_view text);

GoReferences extract_go_references(std::string_view text);

}  // namespace quorvel
