/*
 * Answers yes-or-no and naming questions about paths and source text by scanning, without parsing
 * the source. The text scanners split at newlines, trim each line and test its first characters,
 * so a statement spread over several lines is seen one line at a time. Whole-word questions go
 * through any_whole_word, which walks code points rather than bytes. State is limited to constant
 * tables and three patterns kept as function-local statics. Functions that return a string_view
 * point into the caller's text, which must outlive the result.
 */
#include "impact/line_rules.h"

#include <algorithm>

#include "impact/line_rules_internal.h"
#include "languages/languages.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

struct FamilyRow {
  std::string_view language;
  std::string_view family;
};
// Looked up by exact language name; a language without a row becomes its own family, so rows are
// needed only where several languages share one.
constexpr FamilyRow kFamilies[] = {
    {"c", "native"},          {"cpp", "native"},        {"objectivec", "native"}, {"swift", "native"},
    {"java", "jvm"},          {"kotlin", "jvm"},        {"scala", "jvm"},         {"groovy", "jvm"},
    {"clojure", "jvm"},       {"javascript", "js"},     {"typescript", "js"},     {"tsx", "js"},
    {"jsx", "js"},            {"vue", "js"},            {"svelte", "js"},         {"html", "js"},
    {"c_sharp", "dotnet"},    {"csharp", "dotnet"},     {"fsharp", "dotnet"},     {"python", "python"},
    {"cython", "python"},
};

// Each entry ends in a dot so that the prefix test stops at a package boundary: "javax." does not
// match "javaxtra.Foo".
constexpr std::string_view kFrameworkPackages[] = {"org.springframework.", "jakarta.",   "javax.",
                                                   "io.micronaut.",        "io.quarkus.", "org.eclipse.microprofile."};

constexpr std::string_view kLayoutNames[] = {"src",  "lib",   "app",   "pkg",    "cmd",     "main",    "java",
                                             "test", "scala", "tests", "kotlin", "source", "include", "sources",
                                             "internal"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size check comes first because the subtraction would wrap for a suffix longer than the text.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::string language_family(std::string_view path) {
  std::optional<std::string_view> language = language_for_path(path);
  if (!language) return {};
  for (const FamilyRow& row : kFamilies)
    if (row.language == *language) return std::string(row.family);
  return std::string(*language);
}

// An unknown language matches everything, so the relation is not transitive: Python and Java both
// match an unknown file but not each other.
bool same_language_family(std::string_view a, std::string_view b) {
  std::string fa = language_family(a);
  if (fa.empty()) return true;
  std::string fb = language_family(b);
  return fb.empty() || fa == fb;
}

// Without a "[" the find gives npos and the whole label is kept; "Box[int]" gives "Box".
std::string_view label_base_name(std::string_view label) { return label.substr(0, label.find('[')); }

// The line must not be empty: substr(1) would throw. The first character is dropped without being
// checked.
std::string_view annotation_full_name(std::string_view line) {
  std::string_view rest = line.substr(1);
  size_t end = 0, pos = 0;
  while (pos < rest.size()) {
    const char32_t cp = next_code_point(rest, pos);
    if (cp == '(' || is_whitespace_cp(cp)) break;
    // Moves only after a character is accepted, since decoding has already carried pos past the
    // one that stops the loop.
    end = pos;
  }
  return rest.substr(0, end);
}

std::vector<std::string> leading_annotation_names(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view raw : split_every(text, '\n')) {
    std::string_view line = trim_whitespace(raw);
    if (line.empty()) continue;
    if (line[0] != '@') break;
    std::string_view name = annotation_full_name(line);
    // "@org.junit.Test(x)" has the full name "org.junit.Test" and yields "Test".
    size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) name = name.substr(dot + 1);
    names.emplace_back(name);
  }
  return names;
}

bool imports_framework_member(std::string_view text, std::string_view name) {
  for (std::string_view raw : split_every(text, '\n')) {
    std::string_view line = trim_leading_whitespace(raw);
    if (!starts_with(line, "import ")) continue;
    std::string_view path = line.substr(7);
    while (!path.empty() && path.back() == ';') path.remove_suffix(1);
    path = trim_whitespace(path);
    // An alias is cut off, so the imported name is compared and not its local one.
    size_t as = path.find(" as ");
    if (as != std::string_view::npos) path = path.substr(0, as);
    bool framework = std::any_of(std::begin(kFrameworkPackages), std::end(kFrameworkPackages),
                                 [&](std::string_view p) { return starts_with(path, p); });
    if (!framework) continue;
    if (ends_with(path, ".*")) return true;
    // The character before the name must be a dot: "jakarta.inject.Inject" imports "Inject" but
    // not "ject". The strict size test keeps that index from wrapping.
    if (path.size() > name.size() && ends_with(path, name) && path[path.size() - name.size() - 1] == '.') return true;
  }
  return false;
}

// Both words must stand on the same import line, in either order.
bool import_line_names_both(std::string_view text, std::string_view a, std::string_view b) {
  for (std::string_view raw : split_every(text, '\n')) {
    std::string_view line = trim_leading_whitespace(raw);
    if (!starts_with(line, "from ") && !starts_with(line, "import ") && !starts_with(line, "use ")) continue;
    if (contains_whole_word(line, a) && contains_whole_word(line, b)) return true;
  }
  return false;
}

bool is_layout_dir_name(std::string_view lower) {
  return std::find(std::begin(kLayoutNames), std::end(kLayoutNames), lower) != std::end(kLayoutNames);
}

// The names must be lower case, as each component is lowered before the lookup. A file name is
// compared with its extension: "src/Billing/a.go" matches "billing", "src/billing.go" does not.
bool path_has_listed_component(std::string_view path, const std::unordered_set<std::string>& names) {
  std::vector<std::string_view> components;
  if (!path.empty() && path[0] == '/') components.push_back("/");
  for (std::string_view part : split_every(path, '/'))
    if (!part.empty()) components.push_back(part);
  for (std::string_view component : components) {
    if (!is_valid_utf8(component)) continue;
    std::string lower = to_lower(component);
    // Length is counted in bytes, so one-letter ASCII directories never match.
    if (lower.size() < 2 || is_layout_dir_name(lower)) continue;
    if (names.count(lower)) return true;
  }
  return false;
}

bool contains_whole_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  return any_whole_word(text, [&](std::string_view w) { return w == word; });
}

bool any_whole_word(std::string_view text, const std::function<bool(std::string_view)>& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t cp = next_code_point(text, pos);
    if (!is_word_char_cp(cp)) continue;
    size_t end = pos;
    while (end < text.size()) {
      // Decoding advances its argument, so a copy is used and end stays before the first non-word
      // character. "a-bc" yields "a", then "bc".
      size_t probe = end;
      if (!is_word_char_cp(next_code_point(text, probe))) break;
      end = probe;
    }
    if (fn(text.substr(start, end - start))) return true;
    pos = end;
  }
  return false;
}

void write_markdown_list_section(std::string& out, std::string_view title, const std::vector<std::string>& items,
                                 size_t max_items, uint64_t extra) {
  if (items.empty() && extra == 0) return;
  out += title;
  out += '\n';
  const size_t shown = std::min(items.size(), max_items);
  for (size_t i = 0; i < shown; ++i) {
    out += "  - ";
    out += items[i];
    out += '\n';
  }
  // Five items with a cap of three and an extra of two print three lines and "and 4 more"; shown
  // never exceeds the size, so the subtraction cannot wrap.
  const uint64_t more = extra + (items.size() - shown);
  if (more > 0) out += "  - and " + std::to_string(more) + " more\n";
}

// Three forms pass: "a?: T", "a: T = 1" and "a = 1". The last refuses a second "=", so "a == b"
// does not count as a default.
const Regex& defaulted_line_regex() {
  static const LazyRegex kPattern(R"(^\s*(readonly\s+)?[A-Za-z_$][\w$]*\s*(\?\s*:[^=]*|:[^=]*=\s*\S.*|=\s*[^=\s].*)$)");
  return *kPattern;
}

// Up to two leading stars admit Python's "*args" and "**kwargs"; a bare name counts only when a
// comma ends the line.
const Regex& member_regex() {
  static const LazyRegex kPattern(R"(^\s*(readonly\s+)?\*{0,2}[A-Za-z_$][\w$]*\s*(\??\s*:|=|,\s*$))");
  return *kPattern;
}

// The middle class demands one letter, digit, "_" or "$", so "../" alone is no token.
const Regex& path_token_regex() {
  static const LazyRegex kPattern(R"([A-Za-z0-9_./@~$+-]*[A-Za-z0-9_$][A-Za-z0-9_./@~$+-]*)");
  return *kPattern;
}

// An empty extension fails even if the list holds an empty string.
bool extension_is(std::string_view path, std::initializer_list<std::string_view> exts) {
  std::string_view ext = extension_at_last_slash(path);
  if (ext.empty()) return false;
  return std::any_of(exts.begin(), exts.end(), [&](std::string_view e) { return equals_ascii_nocase(ext, e); });
}

bool is_code_path(std::string_view path) {
  std::string_view ext = extension_at_last_slash(path);
  if (ext.empty()) return false;
  std::string dotted(1, '.');
  // Invalid UTF-8 is replaced before lowering, and the dot is put back for the extension lookup.
  dotted += to_lower(utf8_lossy(ext));
  return is_code_extension(dotted);
}

}  // namespace quorvel
