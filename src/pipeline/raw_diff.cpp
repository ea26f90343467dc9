#include "pipeline/raw_diff.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <system_error>

#include "git/checks.h"
#include "git/diff.h"
#include "git/diff_paths.h"
#include "git/git_error.h"
#include "git/git_text.h"
#include "git/ignore.h"
#include "git/range.h"
#include "pipeline/change_classes.h"
#include "pipeline/changed_paths.h"
#include "pipeline/repository.h"
#include "resource/run_state.h"
#include "types/fragment_id.h"
#include "util/text.h"

namespace quorvel {

namespace {

// ---- Sections ----

struct Line {
  std::string_view raw;       // with its line feed
  std::string_view stripped;  // trailing line feeds, then carriage returns, removed
};

std::vector<Line> split_raw_lines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view raw = text.substr(start, end - start);
    std::string_view stripped = raw;
    while (!stripped.empty() && stripped.back() == '\n') stripped.remove_suffix(1);
    while (!stripped.empty() && stripped.back() == '\r') stripped.remove_suffix(1);
    lines.push_back({raw, stripped});
    start = end;
  }
  return lines;
}

bool is_section_header(std::string_view stripped) {
  return stripped.size() >= 11 && stripped.starts_with("diff --git ");
}

// The end of a quoted git path that starts at text[0] == '"' (index of the
// closing quote), or npos.
size_t closing_quote(std::string_view text) {
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The path of a "diff --git" line that names the same path on both sides,
// plain ("a/P b/P") or quoted ("\"a/P\" \"b/P\"").
std::optional<std::string> header_fallback_path(std::string_view first, std::string_view root) {
  std::string_view rest = first.substr(std::string_view("diff --git ").size());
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
  size_t sep = rest.size() >= 2 ? rest.find(" b/", 2) : std::string_view::npos;
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view candidate = rest.substr(2, sep - 2);
  std::string expected = "a/" + std::string(candidate) + " b/" + std::string(candidate);
  if (rest != expected) return std::nullopt;
  return resolve_inside_root(root, candidate);
}

// Every path a section names, so that a section is withheld when any side
// of it is: a rename or copy from a secret file shows the old content on its
// removed lines.
struct SectionPaths {
  std::optional<std::string> path;  // the section's own path (new side first)
  std::vector<std::string> sides;   // every other path named in its header
  bool unplaced_side = false;       // a side that does not lie inside the root
};

SectionPaths section_paths(const std::vector<Line>& lines, size_t begin, size_t end, std::string_view root) {
  SectionPaths out;
  std::optional<std::string> old_path, new_path;
  for (size_t i = begin; i < end; ++i) {
    std::string_view s = lines[i].stripped;
    if (s.size() >= 2 && s[0] == '@' && s[1] == '@') break;
    DiffHeaderPath h = parse_diff_file_header(s, root);
    if (h.side == "new") new_path = std::move(h.path);
    if (h.side == "old") old_path = std::move(h.path);
    if (h.side.empty() && (s.starts_with("--- ") || s.starts_with("+++ "))) out.unplaced_side = true;
    if (h.side == "old" && old_path) out.sides.push_back(*old_path);
    for (std::string_view prefix : {"rename from ", "rename to ", "copy from ", "copy to "}) {
      if (!s.starts_with(prefix)) continue;
      auto side = resolve_inside_root(root, unquote_git_path(trim_whitespace(s.substr(prefix.size()))));
      if (side)
        out.sides.push_back(std::move(*side));
      else
        out.unplaced_side = true;
    }
  }
  if (new_path) {
    out.path = std::move(new_path);
    return out;
  }
  if (old_path) {
    out.path = std::move(old_path);
    return out;
  }
  for (size_t i = begin; i < end; ++i) {
    std::string_view s = lines[i].stripped;
    if (s.starts_with("rename to ")) {
      out.path = resolve_inside_root(root, unquote_git_path(trim_whitespace(s.substr(10))));
      return out;
    }
  }
  out.path = header_fallback_path(lines[begin].stripped, root);
  return out;
}

// A path with a ".git" component names git's own files, never a work-tree
// file that could be disclosed.
bool inside_git_dir(std::string_view relative) {
  for (std::string_view comp : split_every(relative, '/'))
    if (to_lower_ascii(comp) == ".git") return true;
  return false;
}

}  // namespace

RawDiffText disclosable_patch(std::string_view diff_text, std::string_view root) {
  std::vector<Line> lines = split_raw_lines(diff_text);
  struct Section {
    size_t begin, end;
    SectionPaths paths;
  };
  std::vector<Section> sections;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!is_section_header(lines[i].stripped)) continue;
    if (!sections.empty()) sections.back().end = i;
    sections.push_back({i, lines.size(), {}});
  }
  RawDiffText out;
  if (sections.empty()) return out;
  // Every path of every section, the old sides included, goes to the
  // ignore check.
  std::vector<std::string> relative;
  std::set<std::string> asked;
  for (Section& s : sections) {
    s.paths = section_paths(lines, s.begin, s.end, root);
    std::vector<const std::string*> all;
    if (s.paths.path) all.push_back(&*s.paths.path);
    for (const std::string& side : s.paths.sides) all.push_back(&side);
    for (const std::string* p : all)
      if (auto rest = relative_form(root, *p); rest && asked.insert(*rest).second) relative.push_back(*rest);
  }
  std::set<std::string> ignored;
  if (!relative.empty())
    for (auto& [path, own_rule] : collect_ignored_paths(root, relative, true)) ignored.insert(path);
  auto withheld = [&](const std::string& path) {
    std::optional<std::string> rest = relative_form(root, path);
    return !rest || is_lockfile(path) || is_secret_rel_path(path) || inside_git_dir(*rest) ||
           contains_relative_path(root, path, ignored);
  };
  for (const Section& s : sections) {
    if (!s.paths.path || s.paths.unplaced_side || withheld(*s.paths.path)) continue;
    if (std::any_of(s.paths.sides.begin(), s.paths.sides.end(), withheld)) continue;
    for (size_t i = s.begin; i < s.end; ++i) out.text.append(lines[i].raw);
  }
  if (!out.text.empty() && out.text.back() != '\n') out.text.push_back('\n');
  out.report = redact_secrets_if_any(out.text);
  return out;
}

Result<RawDiffText> raw_diff_text(std::string_view root_dir, std::optional<std::string_view> diff_range,
                                  const std::vector<std::string>& paths, uint64_t timeout_secs) {
  set_thread_child_timeout_secs(timeout_secs);
  auto repo = open_repository(root_dir, paths);
  if (!repo) return repo.error();
  auto resolved = resolve_range(repo->root, diff_range);
  if (!resolved) return resolved.error();
  std::optional<std::string_view> spec;
  if (resolved->spec) spec = *resolved->spec;
  auto diff = unified_diff_text(repo->root, spec, repo->path_filters);
  if (!diff) return diff.error();
  return disclosable_patch(*diff, repo->root);
}

}  // namespace quorvel
