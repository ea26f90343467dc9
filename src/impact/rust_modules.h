#pragma once
// Rust questions of the impact analysis, answered from declaration lines
// without parsing: whether a file's module is reachable from outside its
// crate, and which trait a method implements (calls through `dyn Trait` or a
// generic bound are not resolved). Files are read through the run's store
// and never outside the repository.
#include <optional>
#include <string>
#include <string_view>

#include "impact/index.h"

namespace quorvel {

// True for a path that is not a Rust file; for a Rust file, whether every
// module between the crate root and the file is declared public (false for
// a binary or a crate without a readable lib.rs).
bool rust_module_is_public(const ImpactIndex& index, std::string_view rel_path);

// The trait of the impl or trait block an indented Rust definition sits in,
// from the lines of its file; none for an inherent impl or a top-level item.
std::optional<std::string> enclosing_trait_name(std::string_view file_text, uint32_t start_line);

// The note of a method whose callers through a trait are not resolved.
std::string dispatch_note(std::string_view trait);

}  // namespace quorvel
