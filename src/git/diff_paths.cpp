/*
 * Turns the paths in git's diff header lines into paths joined onto a repository root. A header
 * line is matched by its prefix, its name is unquoted if git quoted it, and the result goes
 * through resolve_inside_root, which refuses names that lead out of the root. ResolvedRoot carries
 * the root through these calls and keeps its canonical form once computed, so one object can serve
 * a whole diff.
 */
#include "git/diff_paths.h"

#include <filesystem>
#include <system_error>

#include "git/git_text.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// True when `path` equals `base` or lies under it, by whole components.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// The end of a quoted git path that starts at text[0] == '"' (index of the
// closing quote), or npos.
size_t closing_quote(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Steps over the escaped character, so an escaped quote does not end the path: for "a\"b"
      // with its quotes the result is 5, not 3.
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Text without a quote at both ends comes back unchanged, so callers may pass plain names too.
std::string unquote_git_path(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
  std::string_view inner = text.substr(1, text.size() - 2);
  std::string bytes;
  bytes.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c != '\\' || i + 1 >= inner.size()) {
      bytes += c;
      continue;
    }
    char next = inner[i + 1];
    // Zero means that no single-letter escape matched; none of the escapes below yields a zero
    // byte.
    char escaped = 0;
    switch (next) {
      case '"': escaped = '"'; break;
      case '\\': escaped = '\\'; break;
      case 'a': escaped = '\x07'; break;
      case 'b': escaped = '\x08'; break;
      case 'f': escaped = '\x0C'; break;
      case 'n': escaped = '\n'; break;
      case 'r': escaped = '\r'; break;
      case 't': escaped = '\t'; break;
      case 'v': escaped = '\x0B'; break;
      default: break;
    }
    if (escaped) {
      bytes += escaped;
      ++i;
    } else if (i + 3 < inner.size() && is_octal(inner[i + 1]) && is_octal(inner[i + 2]) && is_octal(inner[i + 3])) {
      // Each octal escape is one byte, not one character: \303 gives 3*64 + 0*8 + 3 = 195, the
      // first byte of a two-byte UTF-8 sequence. The mask keeps larger values such as \777 (511)
      // to one byte, 255.
      int value = (inner[i + 1] - '0') * 64 + (inner[i + 2] - '0') * 8 + (inner[i + 3] - '0');
      bytes += static_cast<char>(value & 0xFF);
      i += 3;
    } else {
      bytes += '\\';  // kept; the next character is read normally
    }
  }
  return bytes;
}

const std::filesystem::path& ResolvedRoot::canonical() const {
  // Resolved on first use and then kept, so a later change of the root on disk is not seen by this
  // object. If resolving fails, the root as given is kept instead.
  if (!canonical_) {
    std::error_code ec;
    canonical_ = std::filesystem::canonical(std::filesystem::path(root_), ec);
    if (ec) canonical_ = std::filesystem::path(root_);
  }
  return *canonical_;
}

std::optional<std::string> resolve_inside_root(const ResolvedRoot& root, std::string_view relative_path) {
  if (relative_path.starts_with('/')) return std::nullopt;
  // Compares whole components: "a..b" passes, while "a/../b" is refused even though it would stay
  // inside.
  for (std::string_view comp : split_every(relative_path, '/'))
    if (comp == "..") return std::nullopt;
  std::string candidate = join_root(root.root(), relative_path);
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(candidate), ec);
  if (ec) return candidate;  // does not exist (a deleted file): accepted
  // Both sides have their symbolic links resolved, so a link under the root that points elsewhere
  // is refused. The caller still gets the joined path, not the canonical one.
  if (!lies_under(canonical, root.canonical())) return std::nullopt;
  return candidate;
}

std::optional<std::string> resolve_inside_root(std::string_view root, std::string_view relative_path) {
  // Builds a fresh ResolvedRoot per call, so the root is canonicalized again each time; loops
  // should share one object.
  return resolve_inside_root(ResolvedRoot(root), relative_path);
}

// Gives a path only when both sides name the same file, so a rename yields none.
std::optional<std::string> diff_git_line_path(std::string_view line, const ResolvedRoot& root) {
  constexpr std::string_view kLead = "diff --git ";
  if (!line.starts_with(kLead)) return std::nullopt;
  std::string_view rest = line.substr(kLead.size());
  if (rest.starts_with('"')) {
    size_t close = closing_quote(rest);
    if (close == std::string_view::npos || close + 2 >= rest.size() || rest[close + 1] != ' ') return std::nullopt;
    std::string_view second = rest.substr(close + 2);
    if (second.size() < 2 || second.front() != '"' || closing_quote(second) != second.size() - 1) return std::nullopt;
    std::string a = unquote_git_path(rest.substr(0, close + 1));
    std::string b = unquote_git_path(second);
    if (a.size() < 2 || !a.starts_with("a/") || !b.starts_with("b/") || a.substr(2) != b.substr(2))
      return std::nullopt;
    return resolve_inside_root(root, std::string_view(a).substr(2));
  }
  // The unquoted form has no delimiter between the names, so the first " b/" is taken as the split
  // and the line rebuilt to check it. "a/x b/x" matches; "a/x b/y" does not.
  size_t sep = rest.size() >= 2 ? rest.find(" b/", 2) : std::string_view::npos;
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view candidate = rest.substr(2, sep - 2);
  std::string expected = "a/" + std::string(candidate) + " b/" + std::string(candidate);
  if (rest != expected) return std::nullopt;
  return resolve_inside_root(root, candidate);
}

DiffHeaderPath parse_diff_file_header(std::string_view line, std::string_view root) {
  return parse_diff_file_header(line, ResolvedRoot(root));
}

DiffHeaderPath parse_diff_file_header(std::string_view line, const ResolvedRoot& root) {
  DiffHeaderPath none;
  if (line.size() >= 13) {
    // A side with no path marks an added or deleted file, which differs from the empty result for
    // other lines.
    if (line.starts_with("--- /dev/null")) return {"old", std::nullopt};
    if (line.starts_with("+++ /dev/null")) return {"new", std::nullopt};
  }
  std::string side;
  std::string relative;
  if (line.starts_with("--- a/") || line.starts_with("+++ b/")) {
    side = line[0] == '-' ? "old" : "new";
    relative = std::string(trim_whitespace(line.substr(6)));
  } else if (line.size() >= 7 && (line.starts_with("--- \"a/") || line.starts_with("+++ \"b/"))) {
    side = line[0] == '-' ? "old" : "new";
    // Cutting only four characters keeps the opening quote, which unquote_git_path needs to
    // recognise a quoted name.
    std::string unquoted = unquote_git_path(trim_whitespace(line.substr(4)));
    std::string_view prefix = side == "old" ? "a/" : "b/";
    if (unquoted.size() >= 2 && std::string_view(unquoted).starts_with(prefix)) unquoted.erase(0, 2);
    relative = std::move(unquoted);
  } else {
    return none;
  }
  auto path = resolve_inside_root(root, relative);
  // A refused path looks to the caller just like a line that is no file header.
  if (!path) return none;
  return {std::move(side), std::move(path)};
}

}  // namespace quorvel
