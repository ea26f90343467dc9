#include "bindings/js_imports.h"

#include <algorithm>

#include "bindings/call_site.h"
#include "bindings/python_imports.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {
namespace {

// The import and re-export patterns are tried at each "import" or "export"
// word in turn (anchored there), which finds the matches of their own search
// left to right; see js_import_from_matches and js_export_from_matches.
const LazyRegex kJsImportFrom(R"((?s)\bimport\s+(type\s+)?([^'"`;]*?)\s+from\s+['"]([^'"]+)['"])", kRegexAnchored);
const LazyRegex kJsExportFrom(R"((?s)\bexport\s+(type\s+)?(\*|\*\s+as\s+\w+|\{[^}]*\})\s+from\s+['"]([^'"]+)['"])",
                              kRegexAnchored);
// The opening of an import statement, and of a braced re-export.
const LazyRegex kJsImportWord(R"(\bimport\s)", kRegexAnchored);
const LazyRegex kJsExportBrace(R"(\bexport\s+(?:type\s+)?\{)", kRegexAnchored);
const LazyRegex kJsRequire(
    R"((?s)\b(?:const|let|var)\s+(\{[^}]*\}|[\w$]+)\s*=\s*(?:require|await\s+import)\(\s*['"]([^'"]+)['"]\s*\))");
const LazyRegex kJsImportThen(
    R"(\bimport\(\s*['"]([^'"]+)['"]\s*\)\s*\.then\(\s*(?:async\s+)?(?:function\s*)?\(?\s*([A-Za-z_$][\w$]*))");

// "* as name": binds the namespace; false when nothing was bound.
bool bind_namespace(std::string_view clause, std::string_view module, ImportBindings& out) {
  std::string_view u = trim_whitespace(clause.substr(1));
  if (!u.starts_with("as")) return false;
  const std::string_view name = trim_whitespace(u.substr(2));
  if (!is_js_identifier(name)) return false;
  out.bind(std::string(name), std::string(module), std::nullopt);
  return true;
}

void bind_import_clause(std::string_view clause, std::string_view module, ImportBindings& out) {
  const size_t comma = clause.find(',');
  if (comma != std::string_view::npos && !clause.substr(0, comma).starts_with('{')) {
    const std::string_view default_part = trim_whitespace(clause.substr(0, comma));
    const std::string_view rest = trim_whitespace(clause.substr(comma + 1));
    if (is_js_identifier(default_part)) out.bind(std::string(default_part), std::string(module), "default");
    if (rest.starts_with('*')) {
      bind_namespace(rest, module, out);
    } else if (rest.starts_with('{')) {
      collect_named_imports(rest, module, " as ", out);
    }
    return;
  }
  if (clause.empty()) return;
  if (clause.starts_with('*')) {
    bind_namespace(clause, module, out);
  } else if (clause.starts_with('{')) {
    collect_named_imports(clause, module, " as ", out);
  } else if (is_js_identifier(clause)) {
    out.bind(std::string(clause), std::string(module), "default");
  }
}

}  // namespace

// A match of the import pattern that starts at an import word has its quote
// at the first quote, backquote or semicolon after the word (nothing before
// it can hold one), and needs " from " right before it; so when the pattern
// fails at a real import word, it fails at every import word up to that
// character, and the search goes on after it. Otherwise each failing word
// would scan to that character again, and text with many import words and
// no quote would take time in the square of its length.
std::vector<RegexMatch> js_import_from_matches(std::string_view text) {
  std::vector<RegexMatch> out;
  size_t pos = 0;
  for (size_t at = text.find("import"); at != std::string_view::npos; at = text.find("import", pos)) {
    if (std::optional<RegexMatch> m = kJsImportFrom->find(text, at)) {
      pos = m->end();
      out.push_back(std::move(*m));
      continue;
    }
    pos = at + 6;
    if (!kJsImportWord->find(text, at)) continue;
    const size_t stop = text.find_first_of("'\"`;", pos);
    if (stop == std::string_view::npos) break;
    pos = stop + 1;
  }
  return out;
}

// A braced clause of the re-export pattern ends at the first '}' after its
// '{', and what follows that '}' decides the match; so once a braced
// re-export fails, every braced one whose '{' comes before the same '}' fails
// too and is not tried again (a star re-export still is).
std::vector<RegexMatch> js_export_from_matches(std::string_view text) {
  std::vector<RegexMatch> out;
  size_t pos = 0;
  size_t failed_close = 0;  // braces opened before this '}' fail
  for (size_t at = text.find("export"); at != std::string_view::npos; at = text.find("export", pos)) {
    pos = at + 6;
    const std::optional<RegexMatch> brace = kJsExportBrace->find(text, at);
    if (brace && brace->end() <= failed_close) continue;
    if (std::optional<RegexMatch> m = kJsExportFrom->find(text, at)) {
      pos = m->end();
      out.push_back(std::move(*m));
      continue;
    }
    if (brace) failed_close = std::min(text.find('}', brace->end()), text.size());
  }
  return out;
}

bool is_js_identifier(std::string_view text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (cp != '$' && cp != '_' && !is_alphanumeric_cp(cp)) return false;
  }
  return true;
}

void collect_named_imports(std::string_view list, std::string_view module, std::string_view separator,
                           ImportBindings& out) {
  while (!list.empty() && (list.front() == '{' || list.front() == '}')) list.remove_prefix(1);
  while (!list.empty() && (list.back() == '{' || list.back() == '}')) list.remove_suffix(1);
  for (std::string_view piece : split_every(list, ',')) {
    piece = trim_whitespace(piece);
    while (piece.starts_with("type ")) piece.remove_prefix(5);
    piece = trim_whitespace(piece);
    if (piece.empty()) continue;
    std::string_view exported = piece, local = piece;
    if (const size_t at = piece.find(separator); at != std::string_view::npos) {
      exported = trim_whitespace(piece.substr(0, at));
      local = trim_whitespace(piece.substr(at + separator.size()));
    }
    if (is_js_identifier(exported) && is_js_identifier(local)) {
      out.bind(std::string(local), std::string(module), std::string(exported));
    }
  }
}

ImportBindings parse_js_imports(std::string_view text) {
  ImportBindings out;
  for (const RegexMatch& m : js_import_from_matches(text)) {
    bind_import_clause(trim_whitespace(m.group(text, 2)), m.group(text, 3), out);
  }
  for (const RegexMatch& m : js_export_from_matches(text)) {
    const std::string_view clause = trim_whitespace(m.group(text, 2));
    const std::string_view module = m.group(text, 3);
    if (clause == "*") {
      out.star_modules.emplace_back(module);
    } else if (clause.starts_with('*')) {
      if (!bind_namespace(clause, module, out)) collect_named_imports(clause, module, " as ", out);
    } else {
      collect_named_imports(clause, module, " as ", out);
    }
  }
  kJsRequire->for_each(text, [&](const RegexMatch& m) {
    const std::string_view binding = trim_whitespace(m.group(text, 1));
    const std::string_view module = m.group(text, 2);
    if (binding.starts_with('{')) {
      collect_named_imports(binding, module, ":", out);
    } else if (is_js_identifier(binding)) {
      out.bind(std::string(binding), std::string(module), std::nullopt);
    }
    return true;
  });
  kJsImportThen->for_each(text, [&](const RegexMatch& m) {
    out.bind(std::string(m.group(text, 2)), std::string(m.group(text, 1)), std::nullopt);
    return true;
  });
  return out;
}

std::shared_ptr<const ImportBindings> collect_imports(BindingContext& ctx, std::string_view path) {
  const std::string key(path);
  if (auto it = ctx.import_cache.find(key); it != ctx.import_cache.end()) return it->second;
  auto result = std::make_shared<ImportBindings>();
  const BindingLanguage language = binding_language(path);
  if (language != BindingLanguage::Other) {
    const std::string text = ctx.read_text(path).value_or(std::string());
    *result = language == BindingLanguage::Python ? parse_python_imports(text) : parse_js_imports(text);
  }
  std::shared_ptr<const ImportBindings> shared = std::move(result);
  ctx.import_cache.insert_or_assign(key, shared);
  return shared;
}

}  // namespace quorvel
