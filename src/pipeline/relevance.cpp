#include "pipeline/relevance.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <array>
#include <unordered_map>

#include "fragmentation/driver.h"
#include "languages/languages.h"
#include "pipeline/analysis.h"
#include "pipeline/relevance_internal.h"
#include "resource/run_state.h"
#include "resource/settings.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

bool counts_as_import_line(std::string_view line) {
  static constexpr std::array<std::string_view, 6> kStarts = {"import ", "from ", "use ", "#include", "require", "mod "};
  for (std::string_view s : kStarts)
    if (line.starts_with(s)) return true;
  return false;
}

bool line_names_stem(std::string_view line, const std::vector<std::string>& stems) {
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = pos;
    char32_t cp = next_code_point(line, pos);
    if (!(is_alphanumeric_cp(cp) || cp == U'_')) continue;
    size_t end = pos;
    while (end < line.size()) {
      size_t next = end;
      char32_t c = next_code_point(line, next);
      if (!(is_alphanumeric_cp(c) || c == U'_')) break;
      end = next;
    }
    std::string_view token = line.substr(start, end - start);
    for (const std::string& stem : stems)
      if (token == stem) return true;
    pos = end;
  }
  return false;
}

}  // namespace

std::vector<std::string> changed_module_stems(const std::vector<std::string>& changed_paths) {
  static constexpr std::array<std::string_view, 5> kIndexNames = {"mod", "lib", "main", "index", "__init__"};
  std::vector<std::string> stems;
  for (const std::string& path : changed_paths) {
    std::vector<std::string_view> parts = path_components(path);
    if (parts.empty()) continue;
    std::string_view name = parts.back();
    if (name == "/" || name == "." || name == "..") continue;
    size_t dot = name.rfind('.');
    std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    if (!is_valid_utf8(stem) || stem.size() <= 2) continue;
    bool index_name = false;
    for (std::string_view n : kIndexNames) index_name = index_name || stem == n;
    if (!index_name) stems.emplace_back(stem);
  }
  return stems;
}

ImportPredicateContext import_predicate_context(const ScoredState& state, const std::vector<Fragment>& selected) {
  ImportPredicateContext context;
  context.root = state.root;
  const std::vector<std::string>& changed_files = state.change_set.changed_files;
  context.stems = changed_module_stems(changed_files);
  for (const std::string& f : changed_files) context.relevant_paths.insert(relative_to_root(state.root, f));
  for (const Fragment& f : selected) context.relevant_paths.insert(relative_to_root(state.root, f.path()));
  if (state.run) context.source_store = state.run->source_store();
  return context;
}

namespace {

// Whether the predicate reads the file at `path` (repository-relative).
bool reads_file(const ImportPredicateContext& context, std::string_view path) {
  return !context.relevant_paths.count(std::string(path)) && !context.stems.empty() &&
         is_code_extension(lowercase_extension(path));
}

}  // namespace

void read_ahead_import_texts(ImportPredicateContext& context, const std::vector<std::string>& paths) {
  if (!context.source_store) return;
  std::vector<std::string> read;
  for (const std::string& path : paths)
    if (reads_file(context, path)) read.push_back(join_root(context.root, path));
  if (read.empty()) return;
  // A few files at most per batch child, so that the children share the
  // reading (these files are often large: most are limited by their size).
  const size_t workers = fragment_batch_size();
  const SourceStoreOverrideGuard store(context.source_store);
  context.read_ahead =
      preload_candidate_texts(read, shared_settings().bulk_text_budget, (read.size() + workers - 1) / workers);
}

bool imports_changed_module(const ImportPredicateContext& context, std::string_view path) {
  if (context.relevant_paths.count(std::string(path))) return true;
  if (!reads_file(context, path)) return false;
  const std::string joined = join_root(context.root, path);
  std::optional<std::string> bytes;
  std::string lossy;
  std::string_view text;
  if (const SharedStr* known = context.read_ahead.find(joined)) {
    text = **known;
  } else {
    bytes = read_bytes(context.source_store.get(), joined);
    if (!bytes) return false;
    // Valid text is read in place; only invalid bytes need the lossy copy.
    text = *bytes;
    if (!is_valid_utf8(text)) text = lossy = utf8_lossy(text);
  }
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_leading_whitespace(line);
    if (counts_as_import_line(line) && line_names_stem(line, context.stems)) return true;
  }
  return false;
}

std::function<bool(const std::string&)> relevance_predicate(ImportPredicateContext context) {
  auto shared = std::make_shared<const ImportPredicateContext>(std::move(context));
  return [shared](const std::string& path) { return imports_changed_module(*shared, path); };
}

std::function<bool(const std::string&)> limited_file_relevance(const ScoredState& state,
                                                                const std::vector<Fragment>& selected) {
  ImportPredicateContext context = import_predicate_context(state, selected);
  std::vector<std::string> limited;
  if (state.run)
    for (const LimitedFile& f : state.run->limited_files()) limited.push_back(f.first);
  read_ahead_import_texts(context, limited);
  auto shared = std::make_shared<const ImportPredicateContext>(std::move(context));
  // The answers for the limited files, worked out side by side (in the
  // caller's run context); any other path is asked about when it comes.
  std::vector<uint8_t> yes(limited.size(), 0);
  const ThreadRunContext caller = ThreadRunContext::capture();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, limited.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
      const ThreadRunContextGuard on_worker(caller);
      for (size_t i = r.begin(); i != r.end(); ++i) yes[i] = imports_changed_module(*shared, limited[i]) ? 1 : 0;
    });
  });
  auto answers = std::make_shared<std::unordered_map<std::string, bool>>();
  for (size_t i = 0; i < limited.size(); ++i) answers->emplace(limited[i], yes[i] != 0);
  return [shared, answers](const std::string& path) {
    const auto it = answers->find(path);
    return it != answers->end() ? it->second : imports_changed_module(*shared, path);
  };
}

}  // namespace quorvel
