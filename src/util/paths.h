#pragma once
// Path text: the components of '/'-separated paths, paths compared and
// written by their components, a path without a root's components, and the
// extension and stem of a file name. Everything works on the text alone (no
// file system) and is safe on any thread.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The components of a '/'-separated path: a leading "/" as the component "/",
// repeated separators as one, "." dropped except as the first component,
// ".." kept.
std::vector<std::string_view> path_components(std::string_view path);
// Whether the leading components of `path` equal all components of `base`.
bool path_starts_with(std::string_view path, std::string_view base);
// Whether two paths have equal components.
bool paths_equal(std::string_view a, std::string_view b);
// The components joined by "/" (a leading "/" kept): equal for paths that
// `paths_equal` finds equal.
std::string normalized_path_text(std::string_view path);
// `path` with the components of `root` removed and the rest joined with "/",
// when the path begins with the root; none otherwise. Not `relative_under_root`:
// components here are `path_components`, so a leading "." of a relative root
// must be matched rather than ignored.
std::optional<std::string> strip_root(std::string_view path, std::string_view root);
// The parent directory as a key that groups paths by directory: every
// component but the last, written as `normalized_path_text` writes them, so
// paths in one directory (by `paths_equal`) get one key; "" for a path of a
// single name. None when there is no parent: the empty path, or a path that
// ends in the root.
std::optional<std::string> parent_key(std::string_view path);

// The final component when it is an ordinary name (not "/", "." or "..").
std::optional<std::string_view> final_name(std::string_view path);
// Joins pieces with "/".
std::string join_pieces(const std::vector<std::string_view>& pieces);

// "." and the lower-cased text after the final component's last ".", or empty
// (no ordinary final component, no ".", or only a leading "."); "notes." gives
// ".".
std::string lowercase_extension(std::string_view path);
// The final component without its extension, case kept; ".bashrc" stays.
std::string file_stem_string(std::string_view path);
// Whether the lower-cased extension of `path` is one of `extensions`.
bool has_extension(std::string_view path, std::initializer_list<std::string_view> extensions);

}  // namespace quorvel
