#pragma once
// Diff header paths and git's C-style quoted paths: turns the "--- " and
// "+++ " lines of a unified diff back into paths under the repository root,
// refusing any path that could lead outside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// One file-header line read: side "old" ("--- "), "new" ("+++ ") or empty
// when the line is not a usable header; the path (root joined with the
// repository-relative path) is absent for /dev/null and for an empty side.
struct DiffHeaderPath {
  std::string side;
  std::optional<std::string> path;
};

// Undoes git's quoting ("...", with \" \\ \a \b \f \n \r \t \v and three-digit
// octal escapes); text that is not quoted comes back unchanged. The result
// is the path's bytes, as git names the file.
std::string unquote_git_path(std::string_view text);

// A repository root whose canonical form (through symbolic links) is taken
// at most once, however many paths of one diff are resolved against it.
class ResolvedRoot {
 public:
  explicit ResolvedRoot(std::string_view root) : root_(root) {}
  std::string_view root() const { return root_; }
  // The canonical root, or the root as given when it cannot be resolved.
  const std::filesystem::path& canonical() const;

 private:
  std::string_view root_;
  mutable std::optional<std::filesystem::path> canonical_;
};

DiffHeaderPath parse_diff_file_header(std::string_view line, std::string_view root);
DiffHeaderPath parse_diff_file_header(std::string_view line, const ResolvedRoot& root);

// The path of a "diff --git" line that names the same path on both sides,
// plain ("a/P b/P") or quoted ("\"a/P\" \"b/P\""), resolved as
// resolve_inside_root does; none for any other line.
std::optional<std::string> diff_git_line_path(std::string_view line, const ResolvedRoot& root);

// Root joined with the relative path, or none when the path is absolute, has
// a ".." component, or exists and resolves (through symbolic links) outside
// the root. A path that does not exist (a deleted file) is accepted.
std::optional<std::string> resolve_inside_root(std::string_view root, std::string_view relative_path);
std::optional<std::string> resolve_inside_root(const ResolvedRoot& root, std::string_view relative_path);

}  // namespace quorvel
