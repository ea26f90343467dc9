/*
 * Asks git two separate questions about a change and turns the text it prints into a count and a
 * list of places. Commit counting follows a line range through the log. The stale search first
 * looks broadly for the names and stems of old paths, then grades the path tokens of the lines
 * found against those paths. A line yields at most one reference, its best match. When git fails
 * the answer is zero or empty, and only the stale search notes the failure on the run.
 */
#include "impact/history.h"

#include <algorithm>
#include <map>
#include <memory_resource>
#include <set>

#include "bindings/module_paths.h"
#include "git/checks.h"
#include "git/git_text.h"
#include "git/grep.h"
#include "git/runner.h"
#include "impact/history_internal.h"
#include "impact/line_rules.h"
#include "source/listings.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

constexpr size_t kStalePerTarget = 8;
constexpr size_t kStaleTotal = 24;

struct StaleTarget {
  std::string path;
  std::string kind;
};

// The best match of a line: lowest grade, then the longest token, then the
// smallest target path and kind.
struct StaleMatch {
  // One past the worst real grade (3), so the first real match replaces the default and a line
  // still at 4 matched nothing.
  uint8_t grade = 4;
  uint64_t score = 0;
  std::string target;
  std::string kind;

  // Target and kind break the remaining ties, so the winner does not depend on the order in which
  // tokens and targets are visited.
  bool better_than(const StaleMatch& o) const {
    if (grade != o.grade) return grade < o.grade;
    if (score != o.score) return score > o.score;
    if (target != o.target) return target < o.target;
    return kind < o.kind;
  }
};

}  // namespace

uint64_t count_definition_commits(const ImpactIndex& index, const RevisionPair& pair, std::string_view rel_path,
                                  uint32_t start, uint32_t end) {
  if (!validate_revision(pair.left) || !validate_revision(pair.right)) return 0;
  if (rel_path.empty() || rel_path.find('\0') != std::string_view::npos) return 0;
  const std::string range = std::to_string(start) + "," + std::to_string(end) + ":" + std::string(rel_path);
  Result<std::string> out = run_git(index.root, {"log", "--format=%H", "--no-patch", "-L", range, "--end-of-options",
                                                 pair.left + ".." + pair.right, "--"});
  if (!out) return 0;
  std::set<std::string> commits;
  for (std::string_view line : split_lines(*out)) {
    // Only full object names count, 40 hex digits for SHA-1 or 64 for SHA-256; other output lines
    // are ignored.
    if ((line.size() == 40 || line.size() == 64) && is_hex_text(line)) commits.emplace(line);
  }
  return commits.size();
}

std::string_view strip_path_extension(std::string_view path) {
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/Makefile" stays whole, while
  // "web/a.test.ts" gives "web/a.test".
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return path;
  return path.substr(0, dot);
}

std::optional<uint8_t> match_stale_path_token(std::string_view token, std::string_view referencing_path,
                                              std::string_view old_path,
                                              const std::pmr::unordered_set<std::string_view>& bare_names_excluded) {
  std::string_view t = token;
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  // `t` keeps a leading "./" because the relative checks need it; `u` drops it for comparison with
  // paths written from the root.
  std::string_view u = t;
  while (u.substr(0, 2) == "./") u.remove_prefix(2);
  const std::string_view dir = parent_at_last_slash(referencing_path);
  const std::string_view stripped = strip_path_extension(old_path);

  if (u == old_path) return 0;
  // The slash test keeps the match on a component boundary: "repo/src/a.py" names "src/a.py", but
  // "mysrc/a.py" does not.
  if (t.size() > old_path.size() && t.ends_with(old_path) && t[t.size() - old_path.size() - 1] == '/') return 0;

  if (t.find('/') != std::string_view::npos) {
    const std::string r = normalize_module_path(std::string(dir) + "/" + std::string(t));
    if (r == old_path || r == stripped) return 1;
  } else if (!t.empty() && t[0] == '.' && t.find_first_not_of('.') != std::string_view::npos) {
    // Python's relative imports: one dot is the file's own directory and each further dot climbs
    // one. In pkg/sub/a.py, "..util.text" has two dots, so the base becomes "pkg" and the result
    // "pkg/util/text". A package is also matched through its __init__ file.
    const size_t dots = t.find_first_not_of('.');
    std::string module(t.substr(dots));
    std::replace(module.begin(), module.end(), '.', '/');
    std::string base(dir);
    for (size_t up = 1; up < dots; ++up) base = std::string(parent_at_last_slash(base));
    const std::string r = normalize_module_path(base + "/" + module);
    if (r == stripped || r + "/__init__" == stripped) return 1;
  }

  const std::vector<std::string_view> parts = split_every(stripped, '/');
  if (parts.size() >= 2) {
    // Tries each trailing run of at least two components. For src/app/db.py these are "app.db" and
    // "src.app.db", or the same with slashes; "app.db.connect" matches too, as a member of the
    // module. "db" alone is too common a word to count.
    for (size_t len = 2; len <= parts.size(); ++len) {
      std::string dotted, slashed;
      for (size_t i = parts.size() - len; i < parts.size(); ++i) {
        if (!dotted.empty()) {
          dotted += '.';
          slashed += '/';
        }
        dotted += parts[i];
        slashed += parts[i];
      }
      if (t == dotted || t.starts_with(dotted + ".") || u == slashed) return 2;
    }
  }

  const std::string_view name = file_name_at_last_slash(old_path);
  // A name without a dot, such as "Makefile", is not accepted bare, since it could be an ordinary
  // word.
  if (!bare_names_excluded.count(name) && name.find('.') != std::string_view::npos && u == name) return 3;
  return std::nullopt;
}

StaleSearch find_stale_references(const ImpactIndex& index, std::optional<std::string_view> search_revision) {
  StaleSearch out;
  // A stopped run takes no match below: no listing or search either, and
  // no target (a million deleted files would each be made one).
  if (index.stopped()) return out;
  std::vector<StaleTarget> targets;
  for (const std::string& d : index.state.change_set.deleted_files) targets.push_back({index.rel(d), "deleted"});
  for (const auto& [from, to] : index.state.change_set.renamed_files)
    targets.push_back({index.rel(from), "renamed to " + index.rel(to)});
  if (targets.empty()) return out;

  Result<std::vector<std::string>> listed = list_files(index.store.get(), index.root);
  if (!listed) {
    index.note_read_failure();
    return out;
  }
  // The tables of the listed and the target paths (views of the listing's
  // and the targets' texts) live in an arena: a stopped run on a huge change
  // frees a few large blocks, not one or two per path.
  Arena arena;
  // A bare file name that an existing file still carries names that file.
  // (The listing may still hold a deleted path that is not staged yet.)
  auto& target_paths = arena_table<TextSet>(arena);
  for (const StaleTarget& t : targets) target_paths.insert(t.path);
  auto& existing_names = arena_table<TextSet>(arena);
  for (const std::string& p : *listed)
    if (!target_paths.count(p)) existing_names.emplace(file_name_at_last_slash(p));
  auto& listed_set = arena_table<TextSet>(arena);
  listed_set.insert(listed->begin(), listed->end());

  auto& patterns = arena_table<std::pmr::set<std::string_view>>(arena);
  for (const StaleTarget& t : targets) {
    patterns.emplace(file_name_at_last_slash(t.path));
    // Imports usually leave out the extension, so code files are also searched by stem. The
    // patterns are views into `targets`, which must not change while they are in use.
    if (is_code_path(t.path)) patterns.emplace(stem_at_last_slash(t.path));
  }
  patterns.erase("");
  Result<GrepMatches> found =
      git_grep_lines(index.root, std::vector<std::string>(patterns.begin(), patterns.end()), search_revision);
  if (!found) {
    index.note_read_failure();
    return out;
  }
  if (index.run) index.run->add_paths(found->withheld);

  auto& per_target = arena_table<std::pmr::unordered_map<std::string_view, size_t>>(arena);
  for (const GrepMatch& m : found->matches) {
    if (index.should_stop()) break;
    if (!listed_set.count(m.path)) continue;
    StaleMatch best;
    path_token_regex().for_each(m.text, [&](const RegexMatch& token_match) {
      const std::string_view token = token_match.group(m.text, 0);
      for (const StaleTarget& t : targets) {
        // A file that names itself is not a stale reference; an old path can still be among the
        // listed files.
        if (t.path == m.path) continue;
        std::optional<uint8_t> grade = match_stale_path_token(token, m.path, t.path, existing_names);
        if (!grade) continue;
        StaleMatch candidate{*grade, token.size(), t.path, t.kind};
        if (candidate.better_than(best)) best = std::move(candidate);
      }
      return true;
    });
    if (best.grade > 3) continue;
    auto counted = per_target.find(best.target);
    // The map's keys are views and `best` dies with this iteration, so the key's text is copied
    // into the arena.
    if (counted == per_target.end()) counted = per_target.emplace(keep_text(arena, best.target), 0).first;
    size_t& n = counted->second;
    // Lines are taken in search order, so earlier ones fill the caps. Each later line over a cap
    // adds one to `omitted`, and the loop goes on so that the count covers the remaining matches.
    if (n >= kStalePerTarget || out.references.size() >= kStaleTotal) {
      ++out.omitted;
      continue;
    }
    ++n;
    out.references.push_back({m.path, m.line, best.target, best.kind});
  }
  return out;
}

}  // namespace quorvel
