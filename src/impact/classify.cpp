#include "impact/classify.h"

#include <algorithm>

#include "bindings/call_site.h"
#include "bindings/js_imports.h"
#include "bindings/masked_text.h"
#include "bindings/resolve.h"
#include "facts/jvm/jvm_sources.h"
#include "git/git_text.h"
#include "go_bindings/go_calls.h"
#include "impact/call_binding.h"
#include "impact/changed.h"
#include "impact/line_rules.h"
#include "languages/languages.h"
#include "types/identifiers.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

namespace rr = reference_reason;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_ascii_word(char c) { return is_ascii_word_byte(static_cast<unsigned char>(c)); }

// The code point that ends just before `pos`, or 0 at the start.
char32_t code_point_before(std::string_view text, size_t pos) {
  if (pos == 0) return 0;
  return previous_code_point(text, pos);
}

char32_t code_point_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  return next_code_point(text, pos);
}

bool is_unicode_word(char32_t cp) { return cp == '_' || is_alphanumeric_cp(cp); }
bool is_alias_token_cp(char32_t cp) { return cp == '*' || is_unicode_word(cp); }

// Whether some occurrence of the label in the masked text is bound by a
// let (or let mut) right before it.
bool declares_local_binding(std::string_view masked, std::string_view label) {
  if (label.empty()) return false;
  for (size_t at = masked.find(label); at != std::string_view::npos; at = masked.find(label, at + 1)) {
    std::string_view before = trim_trailing_whitespace(masked.substr(0, at));
    if (before.size() < 3) continue;
    if (before.substr(before.size() - 3) == "mut") {
      before = trim_trailing_whitespace(before.substr(0, before.size() - 3));
      if (before.size() < 3) continue;
    }
    if (before.substr(before.size() - 3) != "let") continue;
    if (is_unicode_word(code_point_before(before, before.size() - 3))) continue;
    if (is_unicode_word(code_point_at(masked, at + label.size()))) continue;
    return true;
  }
  return false;
}

// The run of Unicode word characters that ends at `end`.
std::string_view word_before(std::string_view text, size_t end) {
  size_t start = end;
  while (start > 0) {
    size_t prev = start - 1;
    while (prev > 0 && (static_cast<unsigned char>(text[prev]) & 0xC0) == 0x80) --prev;
    size_t p = prev;
    if (!is_unicode_word(next_code_point(text, p))) break;
    start = prev;
  }
  return text.substr(start, end - start);
}

bool extension_in(std::string_view path, std::initializer_list<std::string_view> exts) {
  std::string ext = to_lower(extension_at_last_slash(path));
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

}  // namespace

ClassificationContext make_classification_context(const ImpactIndex& index, const Fragment& definition) {
  ClassificationContext c;
  c.definition = &definition;
  c.def_rel = index.rel(definition);
  c.label = definition.label;
  c.binding_model = c.label.has_value() && has_binding_model(c.def_rel);
  c.member = is_member_definition(definition, index.fragments_of(c.def_rel));
  std::string_view stem = stem_at_last_slash(c.def_rel);
  if (is_valid_utf8(stem)) c.stem = std::string(stem);
  return c;
}

ReferenceOutcome classify_reference(ImpactIndex& index, const ClassificationContext& ctx, const Fragment& reference) {
  auto reject = [](std::string_view why) { return ReferenceOutcome{ReferenceOutcome::Kind::Rejected, {}, why}; };
  const std::string_view ref_rel = index.rel(reference);
  const bool namesake =
      ref_rel != ctx.def_rel && ctx.label && index.defines(*ctx.label, ref_rel);
  if (reference.kind == FragmentKind::Excerpt) return reject(rr::kExcerpt);
  if (!same_language_family(ref_rel, ctx.def_rel)) return reject(rr::kOtherRuntime);
  if (namesake && !ctx.binding_model) return reject(rr::kDefinesSameName);
  if (is_import_block(*reference.content)) return reject(rr::kImportBlock);
  if (!ctx.binding_model && ctx.label) {
    SharedStr masked = masked_code_text(ref_rel, *reference.content);
    if (declares_local_binding(*masked, *ctx.label)) return reject(rr::kLocalBinding);
  }
  if (!is_code_path(ref_rel)) return reject(rr::kNotCode);
  if (ctx.binding_model && binding_model_applies(ref_rel, ctx.def_rel)) {
    CallSiteMatch match = resolve_call_site_binding(index, reference, *ctx.definition, label_base_name(*ctx.label));
    if (!match.matched()) return reject(rr::kBindingRejected);
    return ReferenceOutcome{ReferenceOutcome::Kind::Bound, std::move(match), {}};
  }
  ReceiverScope receivers;
  if (!ctx.member) {
    receivers.free = false;
    receivers.stem = ctx.stem;
    auto key = std::make_pair(ctx.stem, std::string(ref_rel));
    auto it = index.module_alias_cache.find(key);
    if (it == index.module_alias_cache.end())
      it = index.module_alias_cache.emplace(std::move(key), module_aliases(ctx.stem, index.fragments_of(ref_rel))).first;
    receivers.aliases = it->second;
  }
  std::optional<std::string_view> label;
  if (ctx.label) label = *ctx.label;
  if (!mentions_in_code(reference, label, receivers)) return reject(rr::kNoMentionInCode);
  if (!module_referenced(index, ref_rel, label, ctx.def_rel)) return reject(rr::kNoModuleReference);
  return ReferenceOutcome{ReferenceOutcome::Kind::Candidate, {}, {}};
}

bool binding_model_applies(std::string_view reference_path, std::string_view definition_path) {
  BindingLanguage r = binding_language(reference_path);
  if (r != BindingLanguage::Other && r == binding_language(definition_path)) return true;
  if (is_kotlin_path(reference_path) && is_kotlin_path(definition_path)) return true;
  return extension_is(reference_path, {"go"}) && extension_is(definition_path, {"go"});
}

namespace {

// The statements whose import lists may run over several lines, by their
// first line.
bool opens_import_list(std::string_view raw) {
  const std::string_view line = trim_leading_whitespace(raw);
  for (std::string_view p : {"import ", "from ", "use ", "pub use ", "require("})
    if (starts_with(line, p)) return true;
  if (starts_with(line, "const ") && line.find("require(") != std::string_view::npos) return true;
  return starts_with(line, "export ") && line.find(" from ") != std::string_view::npos;
}

}  // namespace

bool is_import_block(std::string_view content) {
  static constexpr std::string_view kImportStarts[] = {"import ", "from ",    "use ",   "pub use ",     "require ",
                                                       "require(", "package ", "using ", "extern crate ", "mod "};
  bool in_docstring = false;
  const std::vector<std::string_view> lines = split_lines(content);
  // Every line of a multi-line import ("} from './m';", a last name without
  // its comma, Go's quoted paths) belongs to the import, as in its one-line form.
  const std::vector<bool> in_import = import_statement_lines(lines, opens_import_list);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trim_whitespace(lines[i]);
    if (line.empty()) continue;
    if (in_docstring) {
      if (line.find("\"\"\"") != std::string_view::npos || line.find("'''") != std::string_view::npos)
        in_docstring = false;
      continue;
    }
    if (in_import[i]) continue;
    if (line.size() == 1) {
      if (std::string_view("#*)},").find(line[0]) == std::string_view::npos) return false;
      continue;
    }
    if (starts_with(line, "\"\"\"") || starts_with(line, "'''")) {
      std::string_view rest = line.substr(3);
      if (rest.find("\"\"\"") == std::string_view::npos && rest.find("'''") == std::string_view::npos)
        in_docstring = true;
      continue;
    }
    if (starts_with(line, "//") || starts_with(line, "#") || starts_with(line, "*") || starts_with(line, "/*")) continue;
    if (std::any_of(std::begin(kImportStarts), std::end(kImportStarts),
                    [&](std::string_view p) { return starts_with(line, p); }))
      continue;
    if (starts_with(line, "const ") && line.find("require(") != std::string_view::npos) continue;
    if (starts_with(line, "export ") && line.find(" from ") != std::string_view::npos) continue;
    if (line == "};") continue;
    if (line.back() == ',' && line.find('(') == std::string_view::npos) continue;
    return false;
  }
  return true;
}

std::vector<std::string> module_aliases(std::string_view stem, std::span<const Fragment* const> fragments) {
  std::vector<std::string> aliases;
  for (const Fragment* f : fragments) {
    for (std::string_view line : split_lines(*f->content)) {
      const std::vector<std::string_view> tokens = code_point_runs(line, is_alias_token_cp);
      if (std::none_of(tokens.begin(), tokens.end(), [&](std::string_view t) { return equals_ascii_nocase(t, stem); }))
        continue;
      for (size_t i = 0; i + 1 < tokens.size(); ++i)
        if (tokens[i] == "as" && tokens[i + 1] != "*") aliases.emplace_back(tokens[i + 1]);
    }
  }
  std::sort(aliases.begin(), aliases.end());
  aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());
  return aliases;
}

bool mentions_in_code(const Fragment& reference, std::optional<std::string_view> name, const ReceiverScope& receivers) {
  if (!name) return true;
  if (name->empty()) return false;
  SharedStr masked = masked_code_text(reference.path(), *reference.content);
  for (std::string_view line : split_lines(*masked)) {
    for (size_t at = line.find(*name); at != std::string_view::npos; at = line.find(*name, at + 1)) {
      const size_t end = at + name->size();
      if (at > 0 && is_ascii_word(line[at - 1])) continue;
      if (end < line.size() && is_ascii_word(line[end])) continue;
      if (at == 0 || line[at - 1] != '.') return true;
      if (receivers.free) return true;
      size_t dot = at - 1;
      if (dot > 0 && line[dot - 1] == '?') --dot;
      std::string_view receiver = word_before(line, dot);
      if (equals_ascii_nocase(receiver, receivers.stem) && !receiver.empty()) return true;
      if (std::find(receivers.aliases.begin(), receivers.aliases.end(), receiver) != receivers.aliases.end())
        return true;
    }
  }
  return false;
}

bool is_entry_stem(std::string_view lower_stem) {
  static constexpr std::string_view kEntryStems[] = {"mod", "lib", "main", "init", "index", "__init__"};
  return std::find(std::begin(kEntryStems), std::end(kEntryStems), lower_stem) != std::end(kEntryStems);
}

bool module_referenced(const ImpactIndex& index, std::string_view ref, std::optional<std::string_view> name,
                       std::string_view def) {
  if (normalized_path(ref, LeadingDot::Dropped) == normalized_path(def, LeadingDot::Dropped)) return true;
  const WordViewSet& words = index.identifiers_of(ref);
  if (parent_at_last_slash(ref) == parent_at_last_slash(def) &&
      extension_in(ref, {"c", "h", "m", "kt", "cs", "cc", "mm", "kts", "php", "cpp", "cxx", "hpp", "java", "dart",
                         "scala", "swift"}))
    return true;
  std::string_view raw_stem = stem_at_last_slash(def);
  if (raw_stem.empty() || !is_valid_utf8(raw_stem)) return true;
  const std::string stem = to_lower(raw_stem);
  if (stem.size() < 2) return true;
  const std::string_view dir_name = file_name_at_last_slash(parent_at_last_slash(def));
  if (!extension_in(def, {"bash", "zsh", "ksh", "sh"})) {
    if (is_entry_stem(stem)) {
      if (parent_at_last_slash(def).empty() || !is_valid_utf8(dir_name)) return false;
      const std::string dir = to_lower(dir_name);
      static constexpr std::string_view kGeneric[] = {"src", "lib", "app", "bin", "pkg", "test", "tests", "internal"};
      if (std::find(std::begin(kGeneric), std::end(kGeneric), dir) != std::end(kGeneric)) return false;
      return words.count(dir) > 0;
    }
  }
  if (words.count(stem)) return true;
  if (name && !parent_at_last_slash(def).empty() && is_valid_utf8(dir_name)) {
    for (const Fragment* f : index.fragments_of(ref))
      for (std::string_view raw : split_lines(*f->content)) {
        std::string_view line = trim_leading_whitespace(raw);
        if (!starts_with(line, "from ") && !starts_with(line, "import ") && !starts_with(line, "use ")) continue;
        if (contains_whole_word(line, dir_name) && contains_whole_word(line, *name)) return true;
      }
  }
  return false;
}

bool caller_references_module(ImpactIndex& index, std::string_view r, std::string_view t) {
  if (!same_language_family(r, t)) return false;
  if (extension_is(r, {"go"}) && extension_is(t, {"go"})) {
    if (parent_at_last_slash(r) == parent_at_last_slash(t)) return true;
    std::optional<GoFactsPtr> facts = go_file_facts(index.go, r);
    if (!facts || !*facts) return false;
    return std::any_of((*facts)->imports.begin(), (*facts)->imports.end(), [&](const GoImport& i) {
      return go_import_path_matches(index.go, i.path, parent_at_last_slash(t));
    });
  }
  if (binding_model_applies(r, t)) {
    std::shared_ptr<const ImportBindings> imports = collect_imports(index.binding, r);
    if (!imports) return false;
    for (const auto& [local, binding] : imports->bindings)
      if (import_resolves_to(index.binding, r, binding.module, t)) return true;
    for (const std::string& module : imports->star_modules)
      if (import_resolves_to(index.binding, r, module, t)) return true;
    return false;
  }
  return module_reachable(index, r, t) && module_referenced(index, r, std::nullopt, t);
}

// The deepest directory above `rel` that holds a module manifest ("" when none).
static std::string module_root_of(const ImpactIndex& index, std::string_view rel) {
  for (size_t slash = rel.rfind('/'); slash != std::string_view::npos && slash > 0; slash = rel.rfind('/', slash - 1)) {
    std::string candidate(rel.substr(0, slash));
    if (index.module_roots.count(candidate)) return candidate;
  }
  return {};
}

bool module_reachable(const ImpactIndex& index, std::string_view r, std::string_view t) {
  const std::string a = module_root_of(index, r), b = module_root_of(index, t);
  if (a.empty() || b.empty() || a == b) return true;
  if (b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/') return true;
  if (a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/') return true;
  std::optional<std::string_view> lr = language_for_path(r);
  std::optional<std::string_view> lt = language_for_path(t);
  if (!lr || !lt || *lr != *lt) return false;
  std::string_view dir = parent_at_last_slash(t);
  if (dir.empty()) return false;
  const WordViewSet& words = index.identifiers_of(r);
  for (std::string_view component : split_every(dir, '/')) {
    if (!is_valid_utf8(component)) continue;
    std::string lower = to_lower(component);
    if (lower.size() >= 2 && !is_layout_dir_name(lower) && words.count(lower)) return true;
  }
  return false;
}

}  // namespace quorvel
