#include "impact/unanalysed.h"

#include <algorithm>
#include <set>

#include "git/diff.h"
#include "git/grep.h"
#include "impact/line_rules.h"
#include "languages/languages.h"
#include "parsers/grammars.h"
#include "parsers/parse_caches.h"
#include "parsers/parse_status.h"
#include "parsers/syntax.h"
#include "source/source_store.h"
#include "util/text.h"

namespace quorvel {
namespace {

std::optional<ImpactFileEntry> file_status(const ImpactIndex& index, std::string_view names_path,
                                           const std::string& read_path, bool has_definition) {
  if (!is_code_path(names_path)) return std::nullopt;
  ImpactFileEntry entry;
  entry.path = std::string(names_path);
  if (std::optional<std::string_view> language = language_for_path(names_path)) entry.language = std::string(*language);
  const LanguageSpec* spec = language_spec_for_path(names_path);
  if (!spec || !grammar_for_name(spec->name)) {
    entry.reason = "no_grammar";
    return entry;
  }
  std::optional<std::string> bytes = read_bytes(index.store.get(), read_path);
  if (!bytes) return std::nullopt;
  const std::string text = utf8_lossy(*bytes);
  std::optional<ParseOutcome> outcome = parse_error_rows(names_path, text);
  if (!outcome || outcome->kind == ParseOutcome::Kind::Clean) return std::nullopt;
  if (outcome->kind == ParseOutcome::Kind::Failed) {
    entry.reason = "parse_timeout";
    return entry;
  }
  // Out of memory: the parse failed, and no error rows are known.
  if (outcome->kind == ParseOutcome::Kind::OutOfMemory) {
    entry.reason = "parse_failed";
    return entry;
  }
  entry.reason = has_definition ? "parse_partial" : "parse_failed";
  entry.lines = outcome->error_lines;
  return entry;
}

PathSet too_large_files(const ImpactIndex& index) {
  PathSet out;
  if (!index.run) return out;
  for (const auto& [path, reason] : index.run->limited_files())
    if (reason == LimitReason::FileTooLarge) out.insert(index.rel(path));
  return out;
}

bool file_has_definition(const ImpactIndex& index, std::string_view rel) {
  const auto& fragments = index.fragments_of(rel);
  return std::any_of(fragments.begin(), fragments.end(), [](const Fragment* f) { return is_definition_kind(f->kind); });
}

}  // namespace

std::string_view unanalysed_reason_message(std::string_view reason) {
  if (std::optional<std::string_view> lineless = lineless_message(reason)) return *lineless;
  return parse_status_message(reason);
}

std::vector<ImpactFileEntry> unanalysed_changed_files(const ImpactIndex& index) {
  const PathSet too_large = too_large_files(index);
  std::vector<ImpactFileEntry> entries;
  for (const std::string& changed : index.state.change_set.changed_files) {
    if (index.should_stop()) break;
    const std::string rel = index.rel(changed);
    if (index.has_fragments(rel)) {
      if (auto e = file_status(index, rel, index.absolute(rel), file_has_definition(index, rel)))
        entries.push_back(std::move(*e));
      continue;
    }
    if (!is_code_path(rel)) continue;
    ImpactFileEntry entry;
    entry.path = rel;
    if (std::optional<std::string_view> language = language_for_path(rel)) entry.language = std::string(*language);
    if (too_large.count(rel)) {
      entry.reason = "too_large";
    } else if (!read_bytes(index.store.get(), index.absolute(rel))) {
      entry.reason = "unreadable";
    } else {
      continue;
    }
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const ImpactFileEntry& a, const ImpactFileEntry& b) {
    if (a.language != b.language) return a.language < b.language;  // none first
    return a.path < b.path;
  });
  return entries;
}

std::vector<std::string> too_large_search_files(const ImpactIndex& index, const std::string& def_rel,
                                                const std::vector<ImpactFileEntry>& listed) {
  const PathSet too_large_set = too_large_files(index);
  std::vector<std::string> too_large;
  for (const std::string& file : too_large_set) {
    if (file == def_rel || !is_code_path(file) || !same_language_family(file, def_rel)) continue;
    if (std::any_of(listed.begin(), listed.end(), [&](const ImpactFileEntry& e) { return e.path == file; })) continue;
    if (file.find('\0') == std::string::npos) too_large.push_back(file);
  }
  std::sort(too_large.begin(), too_large.end());
  return too_large;
}

Result<GrepMatches> search_too_large_files(const ImpactIndex& index, const std::vector<std::string>& files,
                                           std::string_view name) {
  std::vector<std::string> pathspecs;
  for (const std::string& file : files) pathspecs.push_back(":(literal)" + file);
  GrepPatternArgs pattern = grep_pattern_args({std::string(name)});
  std::vector<std::string> options = {"-I", "-F", "-w", "-m", "5"};
  options.insert(options.end(), pattern.args.begin(), pattern.args.end());
  std::optional<std::string_view> revision;
  if (index.store) revision = index.store->revision();
  return collect_grep_matches(index.root, options, revision, {}, pathspecs);
}

std::vector<ImpactFileEntry> missed_callers_files(const ImpactIndex& index, const std::string& def_rel,
                                                  std::string_view name, const EarlyTooLargeSearch& ahead) {
  std::vector<ImpactFileEntry> entries;
  const std::string lower = to_lower(name);
  for (const std::string_view file : index.file_order) {
    if (index.should_stop()) return entries;
    if (file == def_rel || !index.identifiers_of(file).count(lower) || !same_language_family(file, def_rel)) continue;
    auto cached = index.file_status_cache.find(file);
    if (cached == index.file_status_cache.end())
      cached = index.file_status_cache
                   .emplace(file, file_status(index, file, index.absolute(file), file_has_definition(index, file)))
                   .first;
    if (cached->second) entries.push_back(*cached->second);
  }
  // Files skipped as too large are never read here: one `git grep` finds
  // those that hold the name as a word, and only their matching lines (at
  // most a few per file) are checked for a whole word. A search made ahead
  // answers when it looked in the same files.
  const std::vector<std::string> too_large = too_large_search_files(index, def_rel, entries);
  if (!too_large.empty() && !name.empty() && !index.should_stop()) {
    std::optional<TooLargeSearch> early = ahead ? ahead() : std::nullopt;
    Result<GrepMatches> found = early && early->files == too_large ? std::move(early->found)
                                                                   : search_too_large_files(index, too_large, name);
    if (!found) {
      index.note_read_failure();
    } else {
      if (index.run) index.run->add_paths(found->withheld);
      std::set<std::string> named;
      for (const GrepMatch& m : found->matches)
        if (contains_whole_word(m.text, name)) named.insert(m.path);
      for (const std::string& file : named) {
        ImpactFileEntry entry;
        entry.path = file;
        if (std::optional<std::string_view> language = language_for_path(file)) entry.language = std::string(*language);
        entry.reason = "too_large";
        entries.push_back(std::move(entry));
      }
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ImpactFileEntry& a, const ImpactFileEntry& b) { return a.path < b.path; });
  return entries;
}

}  // namespace quorvel
