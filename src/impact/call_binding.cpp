/*
 * Grades whether a call in one fragment reaches a changed definition. The extensions of the two
 * files choose the route: a Kotlin or Go pair first has its definition fragment matched to a
 * record in that language's facts, and other pairs are resolved from source text. The text route
 * works out the definition's owner from the fragments of its own file, by line ranges, object
 * literals and indentation, then passes that owner and the caller's scope to the binding resolver.
 * The lookups share the ImpactIndex passed in, and a definition that cannot be found ends as an
 * unmatched result, not an error.
 */
#include "impact/call_binding.h"

#include <algorithm>

#include "bindings/call_bindings.h"
#include "facts/jvm/jvm_sources.h"
#include "impact/line_rules.h"
#include "kotlin_bindings/kotlin_calls.h"
#include "util/text.h"

namespace quorvel {
namespace {

// Drops the carriage return too, so "class A {" reads the same from files with either line ending.
// Text without a line feed is taken whole.
std::string_view first_line_of(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

CallSiteMatch go_call_site_match(ImpactIndex& index, const Fragment& caller, const Fragment& definition) {
  CallSiteMatch match;
  std::optional<GoDefinitionRef> def = go_definition(index, definition);
  if (!def) return match;
  const std::string_view caller_rel = index.rel(caller);
  std::optional<GoFactsPtr> facts = go_file_facts(index.go, caller_rel);
  if (!facts || !*facts) return match;
  std::optional<GoPackageQualifiers> qualifiers = go_package_qualifiers(index.go, caller_rel, **facts, def->target);
  if (!qualifiers) return match;
  const auto& refs = (*facts)->references;
  auto it = std::lower_bound(refs.begin(), refs.end(), caller.start_line(),
                             [](const GoReference& r, uint32_t line) { return r.line < line; });
  const bool same_file = caller_rel == def->target.path;
  for (; it != refs.end() && it->line <= caller.end_line(); ++it) {
    if (it->name != def->target.name) continue;
    // A reference inside the definition's own bytes, such as a recursive call, does not count as a
    // caller. The end byte is exclusive.
    if (same_file && it->start_byte >= def->start_byte && it->start_byte < def->end_byte) continue;
    GradedBinding graded = go_call_match_strength(*qualifiers, *it, def->target);
    // A call is kept from grade Maybe upward, while a mention that is not a call must reach Binds.
    if (it->is_call) {
      if (graded.grade >= BindingGrade::Maybe) merge_call_match(match, graded, false, it->line);
    } else if (graded.grade == BindingGrade::Binds) {
      merge_call_match(match, graded, true, it->line);
    }
  }
  return match;
}

// The owner is sought in a fixed order: enclosing function, object literal, key form, enclosing
// type. The first one that decides shuts out the rest.
CallSiteMatch text_call_site_match(ImpactIndex& index, const Fragment& caller, const Fragment& definition,
                                   std::string_view name) {
  const std::string_view def_rel = index.rel(definition);
  const auto& def_file = index.fragments_of(def_rel);
  std::optional<std::string> owner;
  bool owner_decided = false;

  // A function nested in another binds only inside that function.
  for (const Fragment* f : def_file) {
    if (f->kind != FragmentKind::Function || same_fragment(*f, definition)) continue;
    if (f->start_line() < definition.start_line() && f->end_line() >= definition.end_line()) {
      const bool inside = index.rel(caller) == def_rel && caller.start_line() >= f->start_line() &&
                          caller.end_line() <= f->end_line();
      if (!inside) return {};
      // Decided with the owner left empty: a nested function must not pick up a literal or a type
      // as its owner below.
      owner_decided = true;
      break;
    }
  }
  if (!owner_decided) {
    const Fragment* literal = nullptr;
    for (const Fragment* f : def_file)
      if (in_object_literal(definition, *f) && (!literal || fragment_span(*f) < fragment_span(*literal))) literal = f;
    if (literal && literal->label) {
      owner = *literal->label;
      owner_decided = true;
    }
  }
  if (!owner_decided) {
    std::string_view text = trim_leading_whitespace(*definition.content);
    const std::string n(name);
    // The definition may itself be a property of a literal that has no labelled variable; for the
    // name save its text then starts with save:, "save": or 'save':.
    for (const std::string& form : {n + ":", "\"" + n + "\":", "'" + n + "':"})
      if (text.substr(0, form.size()) == form) {
        owner = std::string(kObjectLiteralOwner);
        owner_decided = true;
        break;
      }
  }
  if (!owner_decided && is_member_definition(definition, def_file)) {
    const Fragment* type = enclosing_type(definition, def_file);
    // A member can lack a labelled enclosing type, and the target then goes out without an owner.
    if (type && type->label) owner = *type->label;
  }

  BindingTarget target{std::string(def_rel), std::string(name), owner};
  CallerScope scope;
  scope.path = index.rel(caller);
  scope.text = *caller.content;
  scope.start_line = caller.start_line();
  const Fragment* caller_type = enclosing_type(caller, index.fragments_of(scope.path));
  if (caller_type && caller_type->label) {
    scope.enclosing_class = *caller_type->label;
    scope.class_header = std::string(first_line_of(*caller_type->content));
  }
  return resolve_call_bindings(index.binding, scope, target);
}

}  // namespace

// Both files must be Kotlin, or both Go, to leave the text route; a mixed pair stays on it.
bool uses_text_binding(const Fragment& caller, const Fragment& definition) {
  return !(is_kotlin_path(caller.path()) && is_kotlin_path(definition.path())) &&
         !(extension_is(caller.path(), {"go"}) && extension_is(definition.path(), {"go"}));
}

CallSiteMatch resolve_call_site_binding(ImpactIndex& index, const Fragment& caller, const Fragment& definition,
                                        std::string_view name) {
  if (uses_text_binding(caller, definition)) return text_call_site_match(index, caller, definition, name);
  if (is_kotlin_path(caller.path()) && is_kotlin_path(definition.path())) {
    std::optional<KotlinTarget> target = kotlin_definition(index, definition);
    if (!target) return {};
    return kotlin_call_site_match(index.kotlin, index.rel(caller), caller.start_line(), caller.end_line(), *target);
  }
  // Only Go pairs get here, because uses_text_binding kept the others. Another language excluded
  // there needs its own branch above, or it would be treated as Go.
  return go_call_site_match(index, caller, definition);
}

std::optional<KotlinTarget> kotlin_definition(ImpactIndex& index, const Fragment& definition) {
  if (!definition.label) return std::nullopt;
  return kotlin_declaration_at_line(index.kotlin, index.rel(definition), label_base_name(*definition.label),
                                    definition.start_line());
}

std::optional<GoDefinitionRef> go_definition(ImpactIndex& index, const Fragment& definition) {
  if (!definition.label) return std::nullopt;
  std::string_view name = label_base_name(*definition.label);
  // Only the part after the last dot is compared, so "Server.Run" is looked up as "Run".
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  const std::string_view rel = index.rel(definition);
  std::optional<GoFactsPtr> facts = go_file_facts(index.go, rel);
  if (!facts || !*facts) return std::nullopt;
  const GoDefinition* found = nullptr;
  // First choice is a record of that name whose lines contain the fragment's first line.
  for (const GoDefinition& d : (*facts)->definitions)
    if (d.name == name && d.start_line <= definition.start_line() && d.end_line >= definition.start_line()) {
      found = &d;
      break;
    }
  if (!found)
    for (const GoDefinition& d : (*facts)->definitions)
      if (d.name == name && d.start_line >= definition.start_line() && (!found || d.start_line < found->start_line))
        found = &d;
  if (!found) return std::nullopt;
  GoDefinitionRef ref;
  // The receiver comes from the record, since the label's part before the dot was dropped.
  ref.target = GoTarget{std::string(rel), (*facts)->package, found->name, found->receiver};
  ref.start_byte = found->start_byte;
  ref.end_byte = found->end_byte;
  ref.start_line = found->start_line;
  ref.end_line = found->end_line;
  return ref;
}

// Leading white-space bytes of the first line that is neither blank nor an
// "@" line; 0 without one.
static size_t indent_width(std::string_view text) {
  for (std::string_view line : split_every(text, '\n')) {
    std::string_view trimmed = trim_leading_whitespace(line);
    if (trim_whitespace(line).empty() || trimmed.substr(0, 1) == "@") continue;
    return line.size() - trimmed.size();
  }
  return 0;
}

// The result keeps the line's indentation and everything after it, and is a view into the given
// text, so it must not outlive it. Empty when no line qualifies.
std::string_view first_code_line(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view trimmed = trim_whitespace(line);
    if (!trimmed.empty() && trimmed[0] != '@') return text.substr(pos);
    // Without this stop, npos + 1 would wrap to 0 and the scan would start over endlessly.
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

const Fragment* enclosing_type(const Fragment& f, std::span<const Fragment* const> file_fragments) {
  const size_t b = indent_width(*f.content);
  const Fragment* best = nullptr;
  for (const Fragment* c : file_fragments) {
    if (same_fragment(*c, f) || !is_type_kind(c->kind) || !holds_lines(*c, f)) continue;
    if (!best || fragment_span(*c) < fragment_span(*best)) best = c;
  }
  // An unindented fragment cannot be placed by indentation, so it has no enclosing type unless one
  // holds its lines.
  if (best || b == 0) return best;
  for (const Fragment* c : file_fragments) {
    if (same_fragment(*c, f) || !is_type_kind(c->kind) || c->start_line() > f.start_line()) continue;
    if (indent_width(*c->content) >= b) continue;
    if (!best || c->start_line() >= best->start_line()) best = c;
  }
  return best;
}

bool is_member_definition(const Fragment& d, std::span<const Fragment* const> file_fragments) {
  if (enclosing_type(d, file_fragments)) return true;
  std::string_view code = trim_leading_whitespace(first_line_of(first_code_line(*d.content)));
  // An extension function counts as a member: "fun String.shout(" has a dot before the
  // parenthesis. Dots among the parameters are not looked at.
  if (code.substr(0, 4) == "fun ") {
    size_t paren = code.find('(', 4);
    if (paren != std::string_view::npos && code.substr(4, paren - 4).find('.') != std::string_view::npos) return true;
  }
  // Impl blocks count as holders here, so a function inside one is a member even when
  // enclosing_type finds nothing.
  return std::any_of(file_fragments.begin(), file_fragments.end(), [&](const Fragment* c) {
    const bool holder = c->kind == FragmentKind::Class || c->kind == FragmentKind::Struct ||
                        c->kind == FragmentKind::Impl || c->kind == FragmentKind::Interface;
    return holder && !same_fragment(*c, d) && holds_lines(*c, d);
  });
}

bool in_object_literal(const Fragment& d, const Fragment& v) {
  if (v.kind != FragmentKind::Variable || same_fragment(v, d) || !holds_lines(v, d)) return false;
  std::string_view text = *v.content;
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  // Only a brace directly after the first equals sign counts, white space aside: "const api = {"
  // passes, "const api = make({" does not.
  return trim_leading_whitespace(text.substr(eq + 1)).substr(0, 1) == "{";
}

}  // namespace quorvel
