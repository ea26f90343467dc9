#include "pipeline/relevance.h"

#include <array>

#include "languages/languages.h"
#include "pipeline/relevance_internal.h"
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

bool imports_changed_module(const ImportPredicateContext& context, std::string_view path) {
  if (context.relevant_paths.count(std::string(path))) return true;
  if (context.stems.empty()) return false;
  if (!is_code_extension(lowercase_extension(path))) return false;
  std::optional<std::string> bytes = read_bytes(context.source_store.get(), join_root(context.root, path));
  if (!bytes) return false;
  // Valid text is read in place; only invalid bytes need the lossy copy.
  std::string lossy;
  std::string_view text = *bytes;
  if (!is_valid_utf8(text)) text = lossy = utf8_lossy(text);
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

}  // namespace quorvel
