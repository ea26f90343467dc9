#pragma once
// The test seams of edges/semantic/cargo_edges.h: functions that its source
// file defines for its own use, declared here for the tests and benchmarks
// that check them.
#include "edges/semantic/cargo_edges.h"

namespace quorvel {

// Whether the file name, lower-cased, is "cargo.toml".
bool is_cargo_manifest(std::string_view path);

// The targets' crate roots as written: every [[bin]] path, the [lib] path,
// then "src/lib.rs" and "src/main.rs" unless already listed.
std::vector<std::string> cargo_entry_points(std::string_view text);
// (name, path) of every path dependency, inline (`util = { path = "..." }`)
// or as a table of its own (`[dependencies.util]` with a `path` key).
std::vector<std::pair<std::string, std::string>> cargo_path_dependencies(std::string_view text);
// The members array of the [workspace] table, as written (globs included).
std::vector<std::string> cargo_workspace_members(std::string_view text);

// `relative` placed under `directory` and normalised lexically; none when it
// climbs above the top of the directory's path. A directory that begins with
// "/" (a root-joined path) keeps it; an absolute `relative` stays as it is.
std::optional<std::string> cargo_join(std::string_view directory, std::string_view relative);

}  // namespace quorvel
