#include "util/paths.h"

#include <algorithm>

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

}  // namespace

std::optional<std::string_view> final_name(std::string_view path) {
  const std::vector<std::string_view> parts = path_components(path);
  if (parts.empty() || !is_ordinary(parts.back())) return std::nullopt;
  return parts.back();
}

std::string join_pieces(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += '/';
    out.append(pieces[i]);
  }
  return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') parts.push_back(path.substr(0, 1));
  std::string_view rest = path;
  bool first = true;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty()) continue;
    // "." counts only as the very first component of a relative path.
    if (piece == "." && !(first && parts.empty() && path.front() != '/')) continue;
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

std::string normalized_path_text(std::string_view path) {
  std::string out;
  for (std::string_view part : path_components(path)) {
    if (part == "/") {
      out += '/';
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(part);
  }
  return out;
}

std::optional<std::string> strip_root(std::string_view path, std::string_view root) {
  const auto p = path_components(path);
  const auto r = path_components(root);
  if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  return join_pieces({p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end()});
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
  auto name = final_name(path);
  if (!name) return {};
  auto dot = extension_dot(*name);
  if (!dot) return {};
  std::string out(1, '.');
  out += to_lower(name->substr(*dot + 1));
  return out;
}

std::string file_stem_string(std::string_view path) {
  auto name = final_name(path);
  if (!name) return {};
  auto dot = extension_dot(*name);
  return std::string(dot ? name->substr(0, *dot) : *name);
}

bool has_extension(std::string_view path, std::initializer_list<std::string_view> extensions) {
  const std::string ext = lowercase_extension(path);
  if (ext.empty()) return false;
  for (std::string_view e : extensions)
    if (ext == e) return true;
  return false;
}

}  // namespace quorvel
