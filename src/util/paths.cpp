#include "util/paths.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "util/text.h"

namespace quorvel {

namespace {

bool is_ordinary(std::string_view component) {
  return component != "/" && component != "." && component != "..";
}

// The position of the extension's dot in a file name: the last ".", unless it
// is the first character.
std::optional<size_t> extension_dot(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

// The components from index `from` on, joined by "/" (after a leading "/"
// component, no second one).
std::string joined_components(const std::vector<std::string_view>& parts, size_t from) {
  std::string out;
  for (size_t k = from; k < parts.size(); ++k) {
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(parts[k]);
  }
  return out;
}

// Whether `root`'s components are a prefix of `parts` (the components of a
// path, under the same policy).
bool components_prefix(std::string_view root, const std::vector<std::string_view>& parts, LeadingDot dot,
                       size_t& rest_index) {
  const std::vector<std::string_view> r = path_components(root, dot);
  if (r.size() > parts.size() || !std::equal(r.begin(), r.end(), parts.begin())) return false;
  rest_index = r.size();
  return true;
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path, LeadingDot dot) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.push_back(path.substr(0, 1));
  std::string_view rest = path;
  bool first = true;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) continue;
    // "." counts only as the very first component of a relative path, and
    // only when the caller keeps it.
    if (piece == "." && !(dot == LeadingDot::Kept && first && parts.empty() && path.front() != '/')) continue;
    first = false;
    parts.push_back(piece);
  }
  return parts;
}

bool path_starts_with(std::string_view path, std::string_view base) {
  const auto p = path_components(path);
  const auto b = path_components(base);
  return b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin());
}

bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

std::string normalized_path(std::string_view path, LeadingDot dot) {
  return joined_components(path_components(path, dot), 0);
}

namespace {

// The text after `root` and one "/" when it is the path below the root as
// written: `path` is the root's text, a "/", then text whose first and last
// pieces are components (no leading "/" or ".", no trailing "/" or "/.").
// The components of the whole path are then the root's and the rest's, so
// the answer is the component walk's without making either list. None for
// any other path (the walk decides).
std::optional<std::string_view> plain_rest_below(std::string_view root, std::string_view path) {
  if (root.empty() || path.size() <= root.size() + 1 || path[root.size()] != '/' || !path.starts_with(root))
    return std::nullopt;
  const std::string_view rest = path.substr(root.size() + 1);
  if (rest.front() == '/' || rest.back() == '/' || rest.ends_with("/.") || rest == "." || rest.starts_with("./"))
    return std::nullopt;
  return rest;
}

}  // namespace

std::optional<std::string> path_below_root(std::string_view root, std::string_view path, LeadingDot dot) {
  // A path written below the root with no empty or "." component inside
  // (every path of a listing) is its rest as written: a million changed
  // paths skip the component lists.
  if (const std::optional<std::string_view> rest = plain_rest_below(root, path);
      rest && rest->find("//") == std::string_view::npos && rest->find("/./") == std::string_view::npos)
    return std::string(*rest);
  const std::vector<std::string_view> parts = path_components(path, dot);
  size_t rest = 0;
  if (!components_prefix(root, parts, dot, rest)) return std::nullopt;
  // A root without components holds relative paths only.
  if (rest == 0 && !parts.empty() && parts.front() == "/") return std::nullopt;
  return joined_components(parts, rest);
}

std::string relative_to_root(std::string_view root, std::string_view path) {
  // Paths listed below the root (a million changed files are made relative
  // by each stage that names them) skip the component lists.
  if (const std::optional<std::string_view> rest = plain_rest_below(root, path))
    return std::string(*rest);
  const std::vector<std::string_view> parts = path_components(path, LeadingDot::Dropped);
  size_t rest = 0;
  if (!components_prefix(root, parts, LeadingDot::Dropped, rest)) return std::string(path);
  if (rest >= parts.size()) return std::string();
  // The rest of the path as written, from its first component to its last.
  const char* begin = parts[rest].data();
  const char* end = parts.back().data() + parts.back().size();
  return std::string(begin, static_cast<size_t>(end - begin));
}

std::optional<std::string_view> relative_to_root_in_place(std::string_view root, std::string_view path) {
  if (const std::optional<std::string_view> rest = plain_rest_below(root, path)) return rest;
  return std::nullopt;
}

std::string_view relative_to_root_view(std::string_view root, std::string_view path, std::deque<std::string>& owned) {
  if (const std::optional<std::string_view> rest = relative_to_root_in_place(root, path)) return *rest;
  return owned.emplace_back(relative_to_root(root, path));
}

std::optional<std::string> path_inside_root(std::string_view root, std::string_view path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path canon_root = fs::canonical(fs::path(std::string(root)), ec);
  if (ec) return std::nullopt;
  fs::path canon_path = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return std::nullopt;
  const std::string p = canon_path.native();
  size_t rest = 0;
  if (!components_prefix(canon_root.native(), path_components(p, LeadingDot::Dropped), LeadingDot::Dropped, rest))
    return std::nullopt;
  return std::string(path);
}

SortedPathSet::SortedPathSet(const std::vector<std::string_view>& paths) {
  size_t total = 0;
  for (std::string_view p : paths) total += p.size();
  bytes_.resize(total);
  paths_.reserve(paths.size());
  char* at = bytes_.data();
  for (std::string_view p : paths) {
    if (!p.empty()) std::memcpy(at, p.data(), p.size());
    paths_.emplace_back(at, p.size());
    at += p.size();
  }
  const auto unsorted = std::is_sorted_until(paths_.begin(), paths_.end());
  if (unsorted != paths_.end()) {
    std::sort(unsorted, paths_.end());
    std::inplace_merge(paths_.begin(), unsorted, paths_.end());
  }
  paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
}

SortedPathSet::SortedPathSet(const std::vector<std::string>& paths)
    : SortedPathSet(std::vector<std::string_view>(paths.begin(), paths.end())) {}

SortedPathSet::SortedPathSet(std::initializer_list<std::string_view> paths)
    : SortedPathSet(std::vector<std::string_view>(paths.begin(), paths.end())) {}

bool SortedPathSet::contains(std::string_view path) const {
  size_t next = paths_.size();
  return contains_from(next, path);
}

bool SortedPathSet::contains_from(size_t& next, std::string_view path) const {
  if (next < paths_.size() && paths_[next] == path) {
    ++next;
    return true;
  }
  // Asked in order: a path between the entry before `next` and the one at
  // it is none of the set's (no search for each path it does not hold).
  if (next <= paths_.size() && (next == 0 || paths_[next - 1] < path) && (next == paths_.size() || path < paths_[next]))
    return false;
  const auto it = std::lower_bound(paths_.begin(), paths_.end(), path,
                                   [](std::string_view p, std::string_view asked) { return p < asked; });
  next = static_cast<size_t>(it - paths_.begin());
  if (it == paths_.end() || *it != path) return false;
  ++next;
  return true;
}

namespace {

// The kept components of a lexical resolution; none when a ".." has nothing
// to take away and `strict` is set.
std::optional<std::vector<std::string_view>> resolved_components(std::string_view path, bool strict) {
  std::vector<std::string_view> kept;
  std::string_view rest = path;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    if (piece == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      } else if (strict) {
        return std::nullopt;
      }
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return kept;
}

}  // namespace

std::string normalize_module_path(std::string_view path) { return join_pieces(*resolved_components(path, false)); }

std::optional<std::string> normalize_module_path_strict(std::string_view path) {
  auto kept = resolved_components(path, true);
  if (!kept) return std::nullopt;
  return join_pieces(*kept);
}

void append_join_root(std::string& out, std::string_view directory, std::string_view rest) {
  if (!rest.starts_with('/') && !directory.empty()) {
    out.append(directory);
    if (directory.back() != '/') out += '/';
  }
  out.append(rest);
}

std::string join_root(std::string_view directory, std::string_view rest) {
  std::string out;
  out.reserve(directory.size() + 1 + rest.size());
  append_join_root(out, directory, rest);
  return out;
}

std::string join_pieces(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '/';
    out.append(pieces[i]);
  }
  return out;
}

std::string parent_path_text(std::string_view path) { return parent_key(path).value_or(std::string()); }

std::optional<std::string_view> path_file_name(std::string_view path) {
  // The last of path_components, found from the end without listing them:
  // empty and "." pieces are skipped as there (a lone "/" or "." is no name).
  size_t end = path.size();
  while (end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view piece = path.substr(begin, end - begin);
    if (!piece.empty() && piece != ".") return is_ordinary(piece) ? std::optional(piece) : std::nullopt;
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return std::nullopt;
}

std::optional<std::string> parent_key(std::string_view path) {
  std::vector<std::string_view> parts = path_components(path);
  if (parts.empty() || parts.back() == "/") return std::nullopt;
  parts.pop_back();
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty() && out != "/") out += '/';
    out.append(part);
  }
  return out;
}

std::string lowercase_extension(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return {};
  auto dot = extension_dot(*name);
  if (!dot) return {};
  std::string out(1, '.');
  out += to_lower(name->substr(*dot + 1));
  return out;
}

std::string_view file_stem_view(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return {};
  auto dot = extension_dot(*name);
  return dot ? name->substr(0, *dot) : *name;
}

std::string file_stem_string(std::string_view path) { return std::string(file_stem_view(path)); }

std::string file_stem_lower(std::string_view path) { return to_lower(file_stem_string(path)); }

bool has_extension(std::string_view path, std::initializer_list<std::string_view> extensions) {
  const std::string ext = lowercase_extension(path);
  if (ext.empty()) return false;
  for (std::string_view e : extensions)
    if (ext == e) return true;
  return false;
}

std::string_view file_name_at_last_slash(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view extension_at_last_slash(std::string_view path) {
  std::string_view name = file_name_at_last_slash(path);
  auto dot = extension_dot(name);
  return dot ? name.substr(*dot + 1) : std::string_view();
}

std::string_view stem_at_last_slash(std::string_view path) {
  std::string_view name = file_name_at_last_slash(path);
  auto dot = extension_dot(name);
  return dot ? name.substr(0, *dot) : name;
}

std::string_view parent_at_last_slash(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace quorvel
