#pragma once
// Path text: the components of '/'-separated paths, paths compared and
// written by their components, a path below a root, "." and ".." resolved,
// joined paths and parents, and the file name, extension and stem of a path,
// by components or split at the last "/" as written. Everything but
// `path_inside_root` works on the text alone (no file system); all of it is
// safe on any thread.
//
// Paths are compared component by component: a leading "/" is a component of
// its own, empty components are not, and ".." is kept. Whether the leading
// "." of a relative path is a component is a policy the caller names:
// - `LeadingDot::Kept`: "./a" and "a" differ; the edge builders and the
//   discovery roads compare paths as they were written.
// - `LeadingDot::Dropped`: "./a" is "a"; fragment ids and the repository's
//   paths below its root.
// A "." anywhere else is never a component.
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

enum class LeadingDot { Kept, Dropped };

// The components of a '/'-separated path: a leading "/" as the component "/",
// repeated separators as one, "." dropped except as the first component of a
// relative path under `LeadingDot::Kept`, ".." kept. The views point into
// `path`.
std::vector<std::string_view> path_components(std::string_view path, LeadingDot dot = LeadingDot::Kept);
// Whether the leading components of `path` equal all components of `base`
// (leading "." kept).
bool path_starts_with(std::string_view path, std::string_view base);
// Whether two paths have equal components (leading "." kept).
bool paths_equal(std::string_view a, std::string_view b);
// The components joined by "/" (a leading "/" kept, no second one):
// "//a/./b/" gives "/a/b"; "./a/b.py" gives "./a/b.py" when the leading dot is
// kept, "a/b.py" when it is dropped; "./" gives "." or "".
std::string normalized_path(std::string_view path, LeadingDot dot);

// The components of `path` after those of `root`, joined by "/", when the
// path begins with the root's components; none otherwise. A root without
// components ("", or "." with the leading dot dropped) holds relative paths
// only. With the dot kept, root "./src" takes "./src/a" but not "src/a"; with
// it dropped, both.
std::optional<std::string> path_below_root(std::string_view root, std::string_view path, LeadingDot dot);
// The path below the root as written (from its first component after the
// root's to its last; leading dot dropped), or the whole path when it does
// not lie under the root. A path is its bytes: text that is not UTF-8 stays
// as it is, and only a rendering decodes it.
std::string relative_to_root(std::string_view root, std::string_view path);
// Whether `path` lies inside `root` once both are resolved on the file system
// (links followed): `path` itself when so; none when either cannot be
// resolved or it lies outside.
std::optional<std::string> path_inside_root(std::string_view root, std::string_view path);

// Lexical resolution of "." and "..": empty and "." components dropped, each
// ".." taking away the component before it, the rest joined by "/" with no
// leading "/" ("/a/./b//c/" gives "a/b/c"). A ".." with nothing before it is
// dropped ("a/../../b" gives "b"), so that no result climbs above the
// directory it is read against.
std::string normalize_module_path(std::string_view path);
// The same, except that a ".." with nothing before it leaves the path without
// a resolution (none).
std::optional<std::string> normalize_module_path_strict(std::string_view path);

// `rest` under `directory`: `rest` itself when it begins with "/" or the
// directory is empty, else joined with one "/".
std::string join_root(std::string_view directory, std::string_view rest);
// join_root's text appended to `out`.
void append_join_root(std::string& out, std::string_view directory, std::string_view rest);
// Pieces joined by "/", nothing added or taken away.
std::string join_pieces(const std::vector<std::string_view>& pieces);
// The parent directory as a key that groups paths by directory: every
// component but the last, joined as `normalized_path` with the leading dot
// kept joins them, so paths in one directory (by `paths_equal`) get one key;
// "" for a path of a single name, "/" for a file at the file-system root.
// None when there is no parent: the empty path, or a path that ends in the
// root.
std::optional<std::string> parent_key(std::string_view path);
// `parent_key`, with "" for none.
std::string parent_path_text(std::string_view path);

// The final component when it is an ordinary name: trailing separators and
// "." components are passed over; none for "", "/", "." or a path ending in
// "..".
std::optional<std::string_view> path_file_name(std::string_view path);
// "." and the lower-cased text after the final component's last ".", or empty
// (no file name, no ".", or only a leading "."); "notes." gives ".".
std::string lowercase_extension(std::string_view path);
// The file name without its extension, case kept; ".bashrc" stays; empty when
// there is no file name.
std::string_view file_stem_view(std::string_view path);
std::string file_stem_string(std::string_view path);
// `file_stem_string`, lower-cased (invalid UTF-8 replaced).
std::string file_stem_lower(std::string_view path);
// Whether the lower-cased extension of `path` is one of `extensions`.
bool has_extension(std::string_view path, std::initializer_list<std::string_view> extensions);

// A set of path texts in one sorted vector of views into one buffer of their
// bytes (no node and no allocation per path: a set of a million changed
// paths is two allocations, made and freed at once). Compared as bytes, as
// the texts are written.
class SortedPathSet {
 public:
  SortedPathSet() = default;
  // Sorted without repeats; the texts are copied. A sorted run followed by a
  // few others (the changed paths, then the selected ones) is sorted by
  // sorting the others and merging.
  explicit SortedPathSet(const std::vector<std::string_view>& paths);
  explicit SortedPathSet(const std::vector<std::string>& paths);
  SortedPathSet(std::initializer_list<std::string_view> paths);
  SortedPathSet(const SortedPathSet& other) : SortedPathSet(other.paths_) {}
  SortedPathSet(SortedPathSet&&) noexcept = default;
  SortedPathSet& operator=(SortedPathSet other) noexcept {
    std::swap(bytes_, other.bytes_);
    std::swap(paths_, other.paths_);
    return *this;
  }

  bool contains(std::string_view path) const;
  // `contains`, asked in sorted order: `next` is where the last path found
  // ended, looked at first (paths asked in the set's order find each in one
  // comparison).
  bool contains_from(size_t& next, std::string_view path) const;
  size_t count(std::string_view path) const { return contains(path) ? 1 : 0; }
  size_t size() const { return paths_.size(); }
  bool empty() const { return paths_.empty(); }
  const std::vector<std::string_view>& paths() const { return paths_; }
  bool operator==(const SortedPathSet& other) const { return paths_ == other.paths_; }

 private:
  std::vector<char> bytes_;  // the texts, one after another
  std::vector<std::string_view> paths_;
};

// `relative_to_root` as a view: into `path` itself when the text is its plain
// rest below the root, else into a copy kept in `owned` (a deque, whose items
// stay where they are).
std::string_view relative_to_root_view(std::string_view root, std::string_view path, std::deque<std::string>& owned);
// The view above when it lies in `path` itself (a plain path below the
// root); none when `relative_to_root` makes a text of its own.
std::optional<std::string_view> relative_to_root_in_place(std::string_view root, std::string_view path);

// ---- At the last "/", as written ----
// For paths already written one way (repository-relative, from git): the
// text is split at its last "/" with no components, so "a/" has the empty
// file name and "a//b" the parent "a/".

// The text after the last "/" (the whole text when there is none).
std::string_view file_name_at_last_slash(std::string_view path);
// The text after the last "." of that file name unless that dot is its first
// character; empty when there is none (no dot added, case kept).
std::string_view extension_at_last_slash(std::string_view path);
// That file name without that extension (the whole name without one).
std::string_view stem_at_last_slash(std::string_view path);
// The text before the last "/", empty when there is none.
std::string_view parent_at_last_slash(std::string_view path);
// The text without its trailing "/"s, all of them ("/" gives ""); with
// `file_name_at_last_slash`, the last piece of a directory written "a/b/".
std::string_view without_trailing_slashes(std::string_view path);

}  // namespace quorvel
