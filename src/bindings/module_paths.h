#pragma once
// Lexical repository-relative paths of the binding layer: every candidate
// file is a normalised '/'-separated text, and existence is membership in a
// known file set, never a file-system call.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class SourceStore;

// `text` joined to `dir`: "dir/text" (just `text` when `dir` is empty); a text
// beginning with '/' replaces the directory. Not normalised.
std::string join_module_path(std::string_view dir, std::string_view text);

// The bytes of the repository file `rel` (a normalised relative path) as the
// run sees it: through `store` at its revision, else from the working tree.
// None when it cannot be read, and, in the working tree, when the path
// resolves (through symbolic links) outside the repository root: outside
// files are never read on a repository's say-so.
std::optional<std::string> read_repo_bytes(SourceStore* store, std::string_view root, std::string_view rel);
// read_repo_bytes kept only when valid UTF-8.
std::optional<std::string> read_repo_text(SourceStore* store, std::string_view root, std::string_view rel);

}  // namespace quorvel
