#include "impact/unanalysed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "git/checks.h"
#include "git/runner.h"
#include "impact/line_rules.h"
#include "languages/languages.h"
#include "parsers/grammars.h"
#include "parsers/syntax.h"
#include "source/source_store.h"
#include "util/text.h"

namespace quorvel {
namespace {

std::optional<ImpactFileEntry> file_status(const ImpactIndex& index, const std::string& names_path,
                                           const std::string& read_path, bool has_definition) {
  if (!is_code_path(names_path)) return std::nullopt;
  ImpactFileEntry entry;
  entry.path = names_path;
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

std::optional<std::string> read_work_tree_prefix(const std::string& path, uint64_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buf[65536];
  while (bytes.size() < cap) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, cap - bytes.size()));
    const ssize_t n = ::read(fd, buf, want);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return bytes;
}

}  // namespace

std::optional<std::string> read_file_prefix(const ImpactIndex& index, std::string_view rel, uint64_t cap) {
  if (!index.store) {
    std::optional<std::string> inside = path_inside_root(index.root, index.absolute(rel));
    if (!inside) return std::nullopt;
    return read_work_tree_prefix(*inside, cap);
  }
  if (!validate_revision(index.store->revision()) || rel.empty() || rel.find('\0') != std::string_view::npos)
    return std::nullopt;
  GitCommand cmd = git_command(index.root);
  cmd.add_args({"cat-file", "blob", "--end-of-options", index.store->revision() + ":" + std::string(rel)});
  cmd.stdout_cap = static_cast<size_t>(std::min<uint64_t>(cap, SIZE_MAX));
  Result<GitOutput> out = run_git_output(cmd, StartFailure::Io);
  if (!out || (!out->success() && !out->stdout_over_cap)) return std::nullopt;
  return std::move(out->stdout_data);
}

std::vector<ImpactFileEntry> unanalysed_changed_files(const ImpactIndex& index) {
  const PathSet too_large = too_large_files(index);
  std::vector<ImpactFileEntry> entries;
  for (const std::string& changed : index.state.changed_files) {
    if (!index.poll()) break;
    const std::string rel = index.rel(changed);
    if (index.file_fragments.count(rel)) {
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

std::vector<ImpactFileEntry> missed_callers_files(const ImpactIndex& index, const std::string& def_rel,
                                                  std::string_view name) {
  std::vector<ImpactFileEntry> entries;
  const std::string lower = to_lower(name);
  for (const std::string& file : index.file_order) {
    if (!index.poll()) return entries;
    if (file == def_rel || !index.identifiers_of(file).count(lower) || !same_language_family(file, def_rel)) continue;
    if (auto e = file_status(index, file, index.absolute(file), file_has_definition(index, file)))
      entries.push_back(std::move(*e));
  }
  const uint64_t cap = index.run ? index.run->limits().max_file_bytes : ResourceLimits{}.max_file_bytes;
  const PathSet too_large_set = too_large_files(index);
  std::vector<std::string> too_large(too_large_set.begin(), too_large_set.end());
  std::sort(too_large.begin(), too_large.end());
  for (const std::string& file : too_large) {
    if (file == def_rel || !is_code_path(file) || !same_language_family(file, def_rel)) continue;
    if (std::any_of(entries.begin(), entries.end(), [&](const ImpactFileEntry& e) { return e.path == file; })) continue;
    if (!index.poll()) break;
    std::optional<std::string> prefix = read_file_prefix(index, file, cap);
    if (!prefix || !contains_whole_word(utf8_lossy(*prefix), name)) continue;
    ImpactFileEntry entry;
    entry.path = file;
    if (std::optional<std::string_view> language = language_for_path(file)) entry.language = std::string(*language);
    entry.reason = "too_large";
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ImpactFileEntry& a, const ImpactFileEntry& b) { return a.path < b.path; });
  return entries;
}

}  // namespace quorvel
