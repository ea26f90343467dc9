/*
 * Reads the path settings of tsconfig files and matches specifiers against their patterns.
 * load_tsconfig_paths answers from the memo or has read_tsconfig_paths read the file, strip its
 * comments, parse it and call back into load_tsconfig_paths, one level deeper, for each file it
 * extends. Inherited settings are merged in list order and the file's own options are applied
 * last, so they win. Whatever could not be read or followed clears `complete`, which passes up
 * through every merge.
 */
#include "bindings/tsconfig.h"

#include <limits>

#include "bindings/module_paths.h"
#include "bindings/tsconfig_internal.h"
#include "resource/run_state.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/regex.h"

namespace quorvel {
namespace {

// The group holds the blanks and the bracket after the comma, so putting it back removes the comma
// alone.
const LazyRegex kJsonTrailingComma(",(\\s*[}\\]])");

// Default settings have `complete` false, which tells the caller that something may be missing.
TsConfigPaths unreadable() { return TsConfigPaths{}; }

bool stopped(const TsConfigMemo& memo) { return memo.run != nullptr && run_stop_requested(*memo.run); }

// A value that is not an array gives an empty list, and elements that are not strings are skipped
// without marking the settings incomplete.
std::vector<std::string> string_elements(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& e : value) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The child wins wherever it sets something, so the order of merges matters. Merging a child with
// patterns b, c into a, b leaves a, b, c, with b carrying the child's targets.
void merge_child(TsConfigPaths& into, const TsConfigPaths& child) {
  into.complete = into.complete && child.complete;
  if (child.base_url) into.base_url = child.base_url;
  if (child.paths_dir) into.paths_dir = child.paths_dir;
  // Each child mapping replaces the current one of its pattern and goes to the
  // end; the patterns of one list are distinct, so that is: drop every current
  // mapping that the child redefines, then append the child's in order.
  std::unordered_set<std::string_view> redefined;
  // The set holds views of the child's patterns, so `child` must not share storage with `into`.
  for (const PathMapping& m : child.mappings) redefined.insert(m.pattern);
  std::erase_if(into.mappings, [&](const PathMapping& have) { return redefined.contains(have.pattern); });
  into.mappings.insert(into.mappings.end(), child.mappings.begin(), child.mappings.end());
}

}  // namespace

std::string strip_json_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // A string: copied up to its closing quote; an escape takes the next byte.
      out += c;
      ++i;
      while (i < text.size()) {
        const char s = text[i++];
        out += s;
        // Taking the escaped byte here keeps an escaped quote from ending the string early.
        if (s == '\\' && i < text.size()) {
          out += text[i++];
        } else if (s == '"') {
          break;
        }
      }
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const size_t nl = text.find('\n', i + 2);
      i = nl == std::string_view::npos ? text.size() : nl;  // the line break stays
      continue;
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? text.size() : close + 2;
      continue;
    }
    out += c;
    ++i;
  }
  // Commas are removed after the comments, since a comment may stand between a trailing comma and
  // its bracket and hide it from the pattern.
  return kJsonTrailingComma->replace_all(out, [&](const RegexMatch& m) { return std::string(m.group(out, 1)); });
}

namespace {

TsConfigPaths read_tsconfig_paths(SourceStore* store, std::string_view root,
                                  const std::unordered_set<std::string>& files, std::string_view config_path,
                                  uint8_t depth, TsConfigMemo& memo) {
  std::optional<std::string> text = read_repo_text(store, root, config_path);
  if (!text) return unreadable();
  Result<Json> parsed = parse_json(strip_json_comments(*text));
  if (!parsed) return unreadable();
  const Json& doc = *parsed;

  TsConfigPaths result;
  // From here the file counts as read; only an `extends` entry that is not followed, or whose own
  // result is incomplete, clears this again.
  result.complete = true;
  const std::string_view dir = parent_at_last_slash(config_path);
  if (!doc.is_object()) return result;

  std::vector<std::string> extends;
  if (auto it = doc.find("extends"); it != doc.end()) {
    if (it->is_string()) {
      extends.push_back(it->get<std::string>());
    } else {
      extends = string_elements(*it);
    }
  }
  // Only the last entry naming a file counts: merging a file again removes
  // every pattern its earlier merge added and appends them anew, so an
  // earlier repeat changes nothing (and a list repeating one file thousands
  // of times costs one merge).
  std::vector<std::string> followed;
  // The views in this set point into the strings of `followed`, so it is filled only after that
  // list has stopped growing.
  std::unordered_set<std::string_view> seen;
  for (const std::string& entry : extends) {
    std::string candidate = normalize_module_path(join_module_path(dir, entry));
    if (!candidate.ends_with(".json")) candidate += ".json";
    // Entries that do not start with a dot, such as package names, are not followed. A file at
    // depth 8 is still read but its own entries are not, which is what ends a cycle.
    if (depth < kTsConfigMaxExtendsDepth && entry.starts_with('.') && files.contains(candidate)) {
      followed.push_back(std::move(candidate));
    } else {
      result.complete = false;
    }
  }
  // Walking backwards keeps the last of each name: a, b, a becomes empty, b, a. Only the repeats
  // are cleared, so the strings that `seen` views stay intact.
  for (size_t i = followed.size(); i-- > 0;) {
    if (!seen.insert(followed[i]).second) followed[i].clear();
  }
  for (const std::string& candidate : followed) {
    if (candidate.empty()) continue;
    if (stopped(memo)) {
      result.complete = false;
      break;
    }
    merge_child(result, load_tsconfig_paths(store, root, files, candidate, static_cast<uint8_t>(depth + 1), memo));
  }

  auto options = doc.find("compilerOptions");
  if (options == doc.end() || !options->is_object()) return result;
  if (auto base = options->find("baseUrl"); base != options->end() && base->is_string()) {
    result.base_url = normalize_module_path(join_module_path(dir, base->get<std::string>()));
  }
  if (auto paths = options->find("paths"); paths != options->end() && paths->is_object()) {
    result.paths_dir = normalize_module_path(dir);
    // A file's own `paths` replaces the inherited mappings as a whole, even when it is empty; an
    // inherited baseUrl stays in force.
    result.mappings.clear();
    for (const auto& [pattern, targets] : paths->items()) {
      result.mappings.push_back(PathMapping{pattern, string_elements(targets)});
    }
  }
  return result;
}

}  // namespace

TsConfigPaths load_tsconfig_paths(SourceStore* store, std::string_view root,
                                  const std::unordered_set<std::string>& files, std::string_view config_path,
                                  uint8_t depth) {
  // A memo of its own means nothing is shared with other calls, and with no run set the load
  // cannot be stopped.
  TsConfigMemo memo;
  return load_tsconfig_paths(store, root, files, config_path, depth, memo);
}

TsConfigPaths load_tsconfig_paths(SourceStore* store, std::string_view root,
                                  const std::unordered_set<std::string>& files, std::string_view config_path,
                                  uint8_t depth, TsConfigMemo& memo) {
  // Depth belongs to the key because it changes the result: at depth 8 the same file loses
  // whatever it extends.
  std::pair<std::string, uint8_t> key{std::string(config_path), depth};
  if (auto it = memo.results.find(key); it != memo.results.end()) return it->second;
  if (stopped(memo)) return unreadable();  // not kept: another run may read it
  TsConfigPaths result = read_tsconfig_paths(store, root, files, config_path, depth, memo);
  memo.results.emplace(std::move(key), result);
  return result;
}

std::optional<PatternMatch> match_path_pattern(std::string_view specifier, const PathMapping& mapping) {
  const std::string_view pattern = mapping.pattern;
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) {
    if (specifier != pattern) return std::nullopt;
    // An exact pattern captures nothing and gets the largest score, so no pattern with a star can
    // beat it.
    return PatternMatch{std::string(), std::numeric_limits<uint64_t>::max(), &mapping.targets};
  }
  const std::string_view prefix = pattern.substr(0, star);
  const std::string_view suffix = pattern.substr(star + 1);
  // The length test keeps prefix and suffix from overlapping: "ab*ba" must not accept "aba", whose
  // three characters are fewer than the four required. Only the first star is a wildcard; a later
  // one is literal text of the suffix.
  if (specifier.size() < prefix.size() + suffix.size() || !specifier.starts_with(prefix) ||
      !specifier.ends_with(suffix)) {
    return std::nullopt;
  }
  return PatternMatch{std::string(specifier.substr(prefix.size(), specifier.size() - prefix.size() - suffix.size())),
                      prefix.size(), &mapping.targets};
}

}  // namespace quorvel
