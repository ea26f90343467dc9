#pragma once
// The test seams of edges/semantic/rust_lang.h: functions that its source file
// defines for its own use, declared here for the tests and benchmarks that
// check them.
#include "edges/semantic/rust_lang.h"

namespace quorvel {

// The lower-cased file stem; for mod.rs and lib.rs the lower-cased name of
// the directory holding the file, when it has a plain name ("src/net/mod.rs"
// -> "net", "src/lib.rs" -> "src", "lib.rs" -> "lib").
std::string rust_module_name(std::string_view path);
// The names of `mod name;` and `mod name {` items, case kept.
std::unordered_set<std::string> rust_declared_modules(std::string_view text);
// The paths of `use` lines (not `pub use`); a path before a brace group ends
// in "::" ("use a::{B, C};" -> "a::").
std::unordered_set<std::string> rust_use_paths(std::string_view text);

}  // namespace quorvel
