/*
 * Grades how surely a reference in a Kotlin caller file means one target declaration.
 * kotlin_call_site_match picks the references in a line range by name and kind, has grade_call
 * judge them, and merges the results that are not None. grade_call rules out locals and invisible
 * targets, then chooses a grader by the target's shape: type or constructor, extension, top-level
 * declaration or member. File facts come through the shared KotlinFactsCache.
 */
#include "kotlin_bindings/kotlin_calls.h"

#include <algorithm>

#include "kotlin_bindings/kotlin_modules.h"
#include "kotlin_bindings/kotlin_typing.h"

namespace quorvel {
namespace {

using Kind = KotlinReferenceKind;

bool is_type_kind(std::string_view kind) { return is_type_declaration_kind(kind); }
bool is_type_or_constructor(std::string_view kind) { return is_type_kind(kind) || kind == "constructor"; }

// Two files without a package compare equal, so they count as sharing one.
bool same_package(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

GradedBinding unresolved_receiver() { return GradedBinding::maybe(binding_reason::kReceiverUnresolved); }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// Whether and how a reference kind counts against a target kind: none when
// it is not graded, else its reference flag.
std::optional<bool> graded_as_reference(Kind kind, std::string_view target_kind) {
  // The flag is false where the use counts as a call or property access and true where it merely
  // refers to the target. A Call of a class is therefore false, while an Access or TypeRef naming
  // that class is true. Pairs that yield nullopt, such as an Access against a "fun", are skipped
  // by kotlin_call_site_match.
  switch (kind) {
    case Kind::Call:
      if (target_kind == "fun" || target_kind == "property" || is_type_or_constructor(target_kind)) return false;
      return std::nullopt;
    case Kind::Access:
      if (target_kind == "property") return false;
      if (is_type_kind(target_kind)) return true;
      return std::nullopt;
    case Kind::TypeRef:
      if (is_type_or_constructor(target_kind)) return true;
      return std::nullopt;
    case Kind::CallableRef: return true;
  }
  return std::nullopt;
}

std::optional<std::string> caller_package(const KotlinFacts& caller) { return caller.package_name; }

bool visible_from(KotlinFactsCache& cache, std::string_view caller_path, const KotlinTarget& t) {
  // A private target can be seen from its own file alone, an internal one from files with the same
  // module root. Any other visibility passes here and is left to the graders.
  switch (t.effective_visibility) {
    case KotlinVisibility::Private: return caller_path == t.path;
    case KotlinVisibility::Internal: return kotlin_module_root(cache, caller_path) == kotlin_module_root(cache, t.path);
    default: return true;
  }
}

// Works out the type the target stands for, then the type the reference names, and requires the
// two to be equal. The remaining steps only decide how sure the binding is, from the way the
// caller reaches that type.
GradedBinding grade_type_target(KotlinFactsCache& cache, std::string_view caller_path, const KotlinFacts& caller,
                                const KotlinReference& r, const KotlinTarget& t) {
  std::optional<KotlinTypeRef> expected;
  if (is_type_kind(t.kind)) {
    expected = KotlinTypeRef{t.path, t.name, t.scopes};
  } else {
    // A constructor stands for the class that holds it; without an enclosing scope there is
    // nothing to compare and the grade is None.
    expected = kotlin_owner_type(t);
  }
  if (!expected) return GradedBinding::none();
  const KotlinTypeRef& T = *expected;
  std::optional<KotlinTypeRef> named;
  if (auto* chain = std::get_if<KotlinReceiver::Path>(&r.receiver.value)) {
    std::vector<std::string> full = chain->parts;
    full.push_back(r.name);
    // For Inner inside Outer in package a.b, the reference a.b.Outer.Inner joins to the qualified
    // name, while Outer.Inner passes because its last part equals the last scope. The second route
    // does not look at r.name, so the name must have been matched beforehand, as
    // kotlin_call_site_match does.
    const bool last_matches = chain->parts.empty() ? T.scopes.empty()
                                                   : !T.scopes.empty() && chain->parts.back() == T.scopes.back();
    if (joined(full) == kotlin_qualified_name(t) || last_matches) named = T;
  } else if (std::holds_alternative<KotlinReceiver::None>(r.receiver.value)) {
    named = resolve_kotlin_type_name(cache, caller_path, caller, r.name);
  } else {
    return GradedBinding::none();
  }
  if (!named || *named != T) return GradedBinding::none();
  if (caller_path == T.path) return GradedBinding::binds();
  for (const KotlinImport& import : caller.imports) {
    // The import's path needs no check, because the reference has already been resolved to T.
    if (!import.is_wildcard && kotlin_import_visible_name(import) == r.name) return GradedBinding::binds();
  }
  // Sharing a package is not enough without an explicit import, since a package can span modules;
  // the module dependency supplies the grade.
  if (same_package(caller_package(caller), t.package_name)) return kotlin_module_depends_on(cache, caller_path, t.path);
  return GradedBinding::binds();
}

// An extension must be reachable by name and also fit the receiver. The name's grade is kept in g
// and returned at the end, so a "maybe" from a wildcard import survives a fitting receiver.
// Requires t.receiver_type to be set, which grade_call checks first.
GradedBinding grade_extension(KotlinFactsCache& cache, std::string_view caller_path, const KotlinFacts& caller,
                              const KotlinReference& r, const KotlinTarget& t) {
  const GradedBinding g = kotlin_name_binding(cache, caller_path, caller, r.name, t);
  if (g.grade == BindingGrade::None) return g;
  const KotlinTypeRef E = kotlin_type_or_unresolved(cache, caller_path, caller, *t.receiver_type);
  std::optional<KotlinTypeRef> R;
  // A bare call uses the first enclosing type as its implicit receiver; outside any type R stays
  // empty and the result is the unresolved-receiver "maybe".
  if (std::holds_alternative<KotlinReceiver::None>(r.receiver.value)) {
    std::vector<KotlinTypeRef> around = kotlin_enclosing_types(caller_path, caller.declarations, r.offset);
    if (!around.empty()) R = std::move(around.front());
  } else {
    R = kotlin_receiver_type(cache, caller_path, caller, r.offset, r.receiver);
  }
  if (!R) return unresolved_receiver();
  // When E has an empty path there is no file to compare, so an equal name is enough. Otherwise
  // path and scopes must agree too, or R must be a subtype of E.
  const bool fits = (R->name == E.name && (E.path.empty() || (R->path == E.path && R->scopes == E.scopes))) ||
                    kotlin_is_subtype(cache, *R, E);
  if (!fits) return GradedBinding::none();
  if (kotlin_find_member(cache, *R, t.name)) return GradedBinding::none();  // a member wins over an extension
  return g;
}

// Whether the caller file names the owner type or one of its direct
// supertypes (in a reference or an import).
bool mentions_owner(KotlinFactsCache& cache, const KotlinFacts& caller, const KotlinTypeRef& owner) {
  std::vector<std::string> names{owner.name};
  if (std::optional<KotlinFactsPtr> owner_facts = kotlin_file_facts(cache, owner.path)) {
    // Supertypes are taken from the owner's first matching list and compared by simple name, one
    // level up. If the owner's file has no facts, its own name is still searched for.
    for (const KotlinSupertypes& s : (*owner_facts)->supertype_lists) {
      if (s.type_name == owner.name) {
        names.insert(names.end(), s.supertypes.begin(), s.supertypes.end());
        break;
      }
    }
  }
  auto named = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  for (const KotlinReference& ref : caller.references) {
    if (named(ref.name)) return true;
  }
  for (const KotlinImport& import : caller.imports) {
    const size_t dot = import.path.rfind('.');
    // Compares the last segment: for a.b.Owner the last dot is at index 3, so Owner is looked up;
    // a path without a dot is used whole.
    if (named(dot == std::string::npos ? std::string_view(import.path) : std::string_view(import.path).substr(dot + 1))) {
      return true;
    }
  }
  return false;
}

// Whether the caller file mentions the target's owner, asked at most once
// per call-site match: the answer is the same for every use in the caller,
// and each asking scans all of the caller's references.
struct OwnerMentions {
  // Once set, the answer ignores the arguments of later calls, so one instance must serve a single
  // caller file and a single owner.
  std::optional<bool> known;
  bool get(KotlinFactsCache& cache, const KotlinFacts& caller, const KotlinTypeRef& owner) {
    if (!known) known = mentions_owner(cache, caller, owner);
    return *known;
  }
};

// Finds the receiver type R of the use and compares it with the member's owner O. R binds if it is
// O, a subtype of O, or the class whose companion declares the member. Requires a target with at
// least one scope, since the owner is dereferenced unchecked.
GradedBinding grade_member(KotlinFactsCache& cache, std::string_view caller_path, const KotlinFacts& caller,
                           const KotlinReference& r, const KotlinTarget& t, OwnerMentions& mentions) {
  const KotlinTypeRef O = *kotlin_owner_type(t);
  std::optional<KotlinTypeRef> R;
  if (std::holds_alternative<KotlinReceiver::This>(r.receiver.value)) {
    std::vector<KotlinTypeRef> around = kotlin_enclosing_types(caller_path, caller.declarations, r.offset);
    if (!around.empty()) R = std::move(around.front());
  } else if (std::holds_alternative<KotlinReceiver::None>(r.receiver.value)) {
    std::vector<KotlinTypeRef> around = kotlin_enclosing_types(caller_path, caller.declarations, r.offset);
    if (around.empty()) return GradedBinding::none();
    // A bare name may reach a member of an outer class, so the enclosing types are searched for
    // one that is or inherits from O. If none fits, the first one stands in, so that the companion
    // and override checks below still have a receiver to test.
    for (const KotlinTypeRef& entry : around) {
      if (entry == O || kotlin_is_subtype(cache, entry, O)) {
        R = entry;
        break;
      }
    }
    if (!R) R = std::move(around.front());
  } else {
    R = kotlin_receiver_type(cache, caller_path, caller, r.offset, r.receiver);
  }
  // With the receiver unknown, accesses and type references are dropped, while other uses stay as
  // "maybe" if something links the caller to the owner. The package and path comparisons come
  // first because the mention check may scan the whole caller.
  if (!R) {
    if (r.kind == Kind::Access || r.kind == Kind::TypeRef) return GradedBinding::none();
    if (same_package(caller_package(caller), t.package_name)) return unresolved_receiver();
    if (caller_path == t.path || mentions.get(cache, caller, O)) return unresolved_receiver();
    return GradedBinding::none();
  }
  if (*R == O || kotlin_is_subtype(cache, *R, O)) return GradedBinding::binds();
  // Companion members can be called through the outer class. For scopes {Foo, Companion}, outer is
  // {Foo} and C becomes Foo with no scopes, so Foo.bar() binds although O is Companion. The
  // declaration lookup confirms that the last scope really is a companion and not an ordinary
  // nested object.
  if (t.scopes.size() >= 2) {
    const std::vector<std::string> outer(t.scopes.begin(), t.scopes.end() - 1);
    if (std::optional<KotlinFactsPtr> facts = kotlin_file_facts(cache, t.path)) {
      for (const KotlinDeclaration& d : (*facts)->declarations) {
        if (d.kind != "companion" || d.name != t.scopes.back() || d.scopes != outer) continue;
        const KotlinTypeRef C{t.path, t.scopes[t.scopes.size() - 2],
                              std::vector<std::string>(t.scopes.begin(), t.scopes.end() - 2)};
        if (*R == C || kotlin_is_subtype(cache, *R, C)) return GradedBinding::binds();
        break;
      }
    }
  }
  // A call through a supertype may run this override: if Dog overrides speak and the receiver is
  // typed Animal, the use is kept as a possible dispatch.
  if (t.is_override && kotlin_is_subtype(cache, O, *R)) return GradedBinding::maybe(binding_reason::kDispatch);
  return GradedBinding::none();
}

// Whether the target's file declares other functions the same call could mean.
bool is_overloaded(KotlinFactsCache& cache, const KotlinTarget& t) {
  const std::optional<KotlinFactsPtr> facts = kotlin_file_facts(cache, t.path);
  if (!facts) return false;
  size_t same = 0;
  for (const KotlinDeclaration& d : (*facts)->declarations) {
    if (d.kind != "fun" || d.name != t.name) continue;
    bool matches;
    // Only functions of the same shape compete: top-level ones without a receiver, extensions with
    // an equal receiver type, or members with equal scopes and receiver type. The target itself is
    // counted too, so it takes a second match to return true.
    if (t.scopes.empty() && !t.receiver_type) {
      matches = d.scopes.empty() && !d.receiver_type;
    } else if (t.scopes.empty()) {
      matches = d.scopes.empty() && d.receiver_type == t.receiver_type;
    } else {
      matches = d.scopes == t.scopes && d.receiver_type == t.receiver_type;
    }
    if (matches && ++same > 1) return true;
  }
  return false;
}

}  // namespace

// Package a.b, scopes {Outer} and name f give a.b.Outer.f; with neither package nor scopes the
// result is plain f, without a leading dot.
std::string kotlin_qualified_name(const KotlinTarget& target) {
  std::string out = target.package_name.value_or(std::string());
  for (const std::string& s : target.scopes) {
    if (!out.empty()) out += '.';
    out += s;
  }
  if (!out.empty()) out += '.';
  out += target.name;
  return out;
}

// Scopes {Outer, Inner} give the type Inner with scopes {Outer}. A top-level target has no owner,
// so callers must check the result or know that scopes exist.
std::optional<KotlinTypeRef> kotlin_owner_type(const KotlinTarget& target) {
  if (target.scopes.empty()) return std::nullopt;
  return KotlinTypeRef{target.path, target.scopes.back(),
                       std::vector<std::string>(target.scopes.begin(), target.scopes.end() - 1)};
}

std::optional<KotlinTarget> kotlin_declaration_at_line(KotlinFactsCache& cache, std::string_view path,
                                                       std::string_view name, uint32_t line) {
  const std::optional<KotlinFactsPtr> facts = kotlin_file_facts(cache, path);
  if (!facts) return std::nullopt;
  const KotlinDeclaration* d = kotlin_declaration_named_at_line((*facts)->declarations, name, line);
  if (!d) return std::nullopt;
  KotlinTarget target;
  // d points into the facts, so the declaration is copied out; path and package are not part of it
  // and are added from the file.
  static_cast<KotlinDeclaration&>(target) = *d;
  target.path = std::string(path);
  target.package_name = (*facts)->package_name;
  return target;
}

std::vector<std::string> kotlin_call_names(const std::vector<KotlinImport>& imports, const KotlinTarget& target) {
  std::vector<std::string> names{target.name};
  // A constructor is called by its class name, which is the last scope.
  if (target.kind == "constructor" && !target.scopes.empty()) names.push_back(target.scopes.back());
  const std::string qualified = kotlin_qualified_name(target);
  for (const KotlinImport& import : imports) {
    // With "import a.b.f as g", g is added for target a.b.f; the original name stays in the list
    // as well.
    if (import.path == qualified && import.alias) names.push_back(*import.alias);
  }
  return names;
}

// The checks run in order of precedence: explicit import, same file, a declaration of the caller's
// own, same package, wildcard import. The first that applies decides, so reordering them would
// change which declaration wins.
GradedBinding kotlin_name_binding(KotlinFactsCache& cache, std::string_view caller_path, const KotlinFacts& caller,
                                  std::string_view name, const KotlinTarget& t) {
  for (const KotlinImport& import : caller.imports) {
    if (import.is_wildcard || kotlin_import_visible_name(import) != name) continue;
    // An explicit import settles the name either way: if it points elsewhere, the target is ruled
    // out even when it shares the caller's package.
    return import.path == kotlin_qualified_name(t) ? GradedBinding::binds() : GradedBinding::none();
  }
  if (caller_path == t.path) return GradedBinding::binds();
  for (const KotlinDeclaration& d : caller.declarations) {
    if (d.scopes.empty() && d.name == name && d.kind == t.kind) return GradedBinding::none();  // shadows the target
  }
  if (same_package(caller.package_name, t.package_name)) return kotlin_module_depends_on(cache, caller_path, t.path);
  // Declarations without a package cannot be imported from a file that has one.
  if (caller.package_name && !t.package_name) return GradedBinding::none();
  size_t wildcards = 0;
  bool imports_package = false;
  for (const KotlinImport& import : caller.imports) {
    if (!import.is_wildcard) continue;
    ++wildcards;
    if (t.package_name && import.path == *t.package_name) imports_package = true;
  }
  if (!imports_package) return GradedBinding::none();
  // If a.* is the caller's one wildcard, a target in package a binds. With a.* and b.* the name
  // could come from either package, so the grade drops to "maybe".
  return wildcards == 1 ? GradedBinding::binds() : GradedBinding::maybe(binding_reason::kWildcardImport);
}

namespace {

GradedBinding grade_call(KotlinFactsCache& cache, std::string_view caller_path, const KotlinFacts& caller,
                         const KotlinReference& r, const KotlinTarget& t, OwnerMentions& mentions) {
  const bool no_receiver = std::holds_alternative<KotlinReceiver::None>(r.receiver.value);
  // A local of that name in scope at the offset hides the target, but only for a bare name; x.name
  // does not look at locals.
  if (no_receiver && kotlin_scope_named_at_offset(caller.locals, r.name, r.offset)) return GradedBinding::none();
  if (!visible_from(cache, caller_path, t)) return GradedBinding::none();
  if (is_type_or_constructor(t.kind)) return grade_type_target(cache, caller_path, caller, r, t);

  GradedBinding g;
  // No scopes with a receiver type means an extension, no scopes without one a plain top-level
  // declaration. A function with both scopes and a receiver type is graded as a member.
  if (t.scopes.empty() && t.receiver_type) {
    g = grade_extension(cache, caller_path, caller, r, t);
  } else if (t.scopes.empty()) {
    if (auto* chain = std::get_if<KotlinReceiver::Path>(&r.receiver.value)) {
      // A top-level declaration has no receiver object, so a dotted prefix must be its package:
      // a.b.f() binds when the package is a.b. A target without a package never matches a prefix.
      g = t.package_name && *t.package_name == joined(chain->parts) ? GradedBinding::binds() : GradedBinding::none();
    } else if (no_receiver) {
      g = kotlin_name_binding(cache, caller_path, caller, r.name, t);
    } else {
      g = GradedBinding::none();
    }
  } else {
    g = grade_member(cache, caller_path, caller, r, t, mentions);
  }
  // Argument types are not compared, so a sure binding to an overloaded function becomes "maybe".
  // Types and constructors have already returned above and skip this step.
  if (g.grade == BindingGrade::Binds && t.kind == "fun" && is_overloaded(cache, t)) {
    return GradedBinding::maybe(binding_reason::kOverloaded);
  }
  return g;
}

}  // namespace

GradedBinding grade_kotlin_call(KotlinFactsCache& cache, std::string_view caller_path, const KotlinFacts& caller,
                                const KotlinReference& r, const KotlinTarget& t) {
  // The mention answer lasts for this one call; grading many references this way may repeat the
  // scan that kotlin_call_site_match shares.
  OwnerMentions mentions;
  return grade_call(cache, caller_path, caller, r, t, mentions);
}

CallSiteMatch kotlin_call_site_match(KotlinFactsCache& cache, std::string_view caller_path, uint32_t first_line,
                                     uint32_t last_line, const KotlinTarget& target) {
  CallSiteMatch match;
  const std::optional<KotlinFactsPtr> facts = kotlin_file_facts(cache, caller_path);
  if (!facts) return match;
  const KotlinFacts& caller = **facts;
  const std::vector<std::string> names = kotlin_call_names(caller.imports, target);
  const auto& refs = caller.references;
  auto it = std::partition_point(refs.begin(), refs.end(), [&](const KotlinReference& r) { return r.line < first_line; });
  OwnerMentions mentions;
  for (; it != refs.end() && it->line <= last_line; ++it) {
    const KotlinReference& r = *it;
    if (std::find(names.begin(), names.end(), r.name) == names.end()) continue;
    // Uses inside the target's own declaration, such as recursive calls, are not call sites;
    // end_byte is exclusive.
    if (caller_path == target.path && target.start_byte <= r.offset && r.offset < target.end_byte) continue;
    const std::optional<bool> as_reference = graded_as_reference(r.kind, target.kind);
    if (!as_reference) continue;
    const GradedBinding g = grade_call(cache, caller_path, caller, r, target, mentions);
    if (g.grade == BindingGrade::None) continue;
    merge_call_match(match, g, *as_reference, r.line);
  }
  return match;
}

}  // namespace quorvel
