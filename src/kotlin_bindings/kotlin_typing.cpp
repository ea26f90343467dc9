/*
 * Works out Kotlin types by mutual recursion over per-file facts. A receiver is broken into names
 * and calls; a name leads to a local, a member or a top-level property, whose declared type or
 * initializer call is resolved in turn, and an initializer's receiver is again a name. Once a
 * member is found, resolution goes on with the path and facts of the file that declares it. A
 * depth counter in the shared cache bounds the recursion, and an empty result means that no type
 * could be told.
 */
#include "kotlin_bindings/kotlin_typing.h"

#include <algorithm>

#include "kotlin_bindings/kotlin_typing_internal.h"

namespace quorvel {
namespace {

// A member found in its own file, with that file's facts.
struct MemberInFile {
  std::string path;
  KotlinDeclaration declaration;
  KotlinFactsPtr facts;
};

// Gives none if either the member or the facts of its file are missing. Callers need both, because
// a type name in a declaration is resolved against the file that holds the declaration.
std::optional<MemberInFile> member_with_facts(KotlinFactsCache& cache, const KotlinTypeRef& owner, std::string_view name) {
  auto found = kotlin_find_member(cache, owner, name);
  if (!found) return std::nullopt;
  const std::optional<KotlinFactsPtr> facts = kotlin_file_facts(cache, found->first);
  if (!facts) return std::nullopt;
  return MemberInFile{std::move(found->first), std::move(found->second), *facts};
}

// The declared return type of a function, resolved in its own file.
std::optional<KotlinTypeRef> return_type(KotlinFactsCache& cache, std::string_view path, const KotlinFacts& facts,
                                         const KotlinDeclaration& fun) {
  // Without a written return type the answer is none; the body is not examined.
  if (!fun.declared_type) return std::nullopt;
  return kotlin_type_or_unresolved(cache, path, facts, *fun.declared_type);
}

}  // namespace

std::vector<KotlinTypeRef> kotlin_enclosing_types(std::string_view path, const std::vector<KotlinDeclaration>& declarations,
                                                  uint64_t offset) {
  std::vector<const KotlinDeclaration*> around;
  for (const KotlinDeclaration& d : declarations) {
    if (d.kind == "typealias" || !is_type_declaration_kind(d.kind)) continue;
    if (d.start_byte <= offset && offset < d.end_byte) around.push_back(&d);
  }
  // Declarations around one offset nest, so the shortest byte range is the innermost type.
  std::stable_sort(around.begin(), around.end(), [](const KotlinDeclaration* a, const KotlinDeclaration* b) {
    return a->end_byte - a->start_byte < b->end_byte - b->start_byte;
  });
  std::vector<KotlinTypeRef> out;
  for (const KotlinDeclaration* d : around) {
    // out and around advance in step, so around[out.size() - 1] is the type pushed last. With C
    // marked inner in B, and B not inner in A, an offset in C gives C, then B, and stops before A.
    if (!out.empty() && !around[out.size() - 1]->is_inner) break;
    out.push_back(KotlinTypeRef{std::string(path), d->name, d->scopes});
  }
  return out;
}

std::optional<KotlinTypeRef> kotlin_receiver_type(KotlinFactsCache& cache, std::string_view path,
                                                  const KotlinFacts& facts, uint64_t offset, const KotlinReceiver& receiver) {
  auto first_enclosing = [&]() -> std::optional<KotlinTypeRef> {
    std::vector<KotlinTypeRef> types = kotlin_enclosing_types(path, facts.declarations, offset);
    if (types.empty()) return std::nullopt;
    return std::move(types.front());
  };
  if (std::holds_alternative<KotlinReceiver::This>(receiver.value)) return first_enclosing();
  if (auto* name = std::get_if<KotlinReceiver::Name>(&receiver.value)) {
    return kotlin_name_type(cache, path, facts, name->name, offset);
  }
  if (auto* chain = std::get_if<KotlinReceiver::Path>(&receiver.value)) {
    if (chain->parts.empty()) return std::nullopt;
    std::optional<KotlinTypeRef> current = chain->parts[0] == "this"
                                               ? first_enclosing()
                                               : kotlin_name_type(cache, path, facts, chain->parts[0], offset);
    // For this.a.b the enclosing type comes first, then property a in it, then b in the type of a.
    // The first part without a type ends the loop with none.
    for (size_t i = 1; i < chain->parts.size() && current; ++i) current = kotlin_member_type(cache, *current, chain->parts[i]);
    return current;
  }
  if (auto* call = std::get_if<KotlinReceiver::CallResult>(&receiver.value)) {
    return kotlin_call_result_type(cache, path, facts, call->callee, offset);
  }
  return std::nullopt;
}

// Searches from the nearest scope outwards: locals, members of enclosing types, top-level
// properties, then the name as a type.
std::optional<KotlinTypeRef> kotlin_name_type(KotlinFactsCache& cache, std::string_view path, const KotlinFacts& facts,
                                              std::string_view name, uint64_t offset) {
  if (name.empty()) return std::nullopt;
  if (const KotlinLocalBinding* local = kotlin_scope_named_at_offset(facts.locals, name, offset)) {
    // Typing the initializer one byte before the binding becomes visible makes the receiver in val
    // a = a.make() an outer a, not this one. A visible_from of 120 gives 119; 0 stays 0. A local
    // ends the search even when its type is unknown.
    const uint64_t before = local->visible_from > 0 ? local->visible_from - 1 : 0;
    return kotlin_value_type(cache, path, facts, local->declared_type, local->initializer_call, before);
  }
  for (const KotlinTypeRef& enclosing : kotlin_enclosing_types(path, facts.declarations, offset)) {
    if (auto type = kotlin_member_type(cache, enclosing, name)) return type;
  }
  for (const KotlinDeclaration& d : facts.declarations) {
    if (d.kind == "property" && d.scopes.empty() && d.name == name) {
      return kotlin_value_type(cache, path, facts, d.declared_type, d.initializer_call, offset);
    }
  }
  // A capitalized name can be a class or object used as a receiver, as in Foo.create().
  if (starts_upper(name)) return resolve_kotlin_type_name(cache, path, facts, name);
  return std::nullopt;
}

std::optional<KotlinTypeRef> kotlin_call_result_type(KotlinFactsCache& cache, std::string_view path,
                                                     const KotlinFacts& facts, std::string_view callee, uint64_t offset) {
  // By Kotlin convention a capitalized callee is a constructor, so the result is the type itself.
  if (starts_upper(callee)) return resolve_kotlin_type_name(cache, path, facts, callee);
  for (const KotlinTypeRef& enclosing : kotlin_enclosing_types(path, facts.declarations, offset)) {
    std::optional<MemberInFile> member = member_with_facts(cache, enclosing, callee);
    // The first function found decides, even if it declares no return type; a property of that
    // name lets the search go on outwards.
    if (member && member->declaration.kind == "fun") {
      return return_type(cache, member->path, *member->facts, member->declaration);
    }
  }
  for (const KotlinDeclaration& d : facts.declarations) {
    if (d.scopes.empty() && d.kind == "fun" && d.name == callee) return return_type(cache, path, facts, d);
  }
  return std::nullopt;
}

std::optional<KotlinTypeRef> kotlin_member_type(KotlinFactsCache& cache, const KotlinTypeRef& owner,
                                                std::string_view name) {
  std::optional<MemberInFile> member = member_with_facts(cache, owner, name);
  if (!member || member->declaration.kind != "property") return std::nullopt;
  // The declaration's own start is the offset, so names in the initializer are looked up from
  // where the property stands.
  return kotlin_value_type(cache, member->path, *member->facts, member->declaration.declared_type,
                           member->declaration.initializer_call, member->declaration.start_byte);
}

std::optional<KotlinTypeRef> kotlin_value_type(KotlinFactsCache& cache, std::string_view path, const KotlinFacts& facts,
                                               const std::optional<std::string>& declared_type,
                                               const std::optional<KotlinInitializerCall>& initializer, uint64_t offset) {
  // A written type wins, and the initializer is then not consulted.
  if (declared_type) return kotlin_type_or_unresolved(cache, path, facts, *declared_type);
  if (!initializer) return std::nullopt;
  if (!initializer->receiver) return kotlin_call_result_type(cache, path, facts, initializer->callee, offset);
  // Depths 0 to 3 pass and 4 gives up, which also ends properties whose initializers refer to each
  // other. Calls without a receiver need no count, as they use declared return types alone.
  if (cache.inference_depth > kKotlinMaxInferenceDepth) return std::nullopt;
  std::optional<KotlinTypeRef> owner;
  {
    // Restores the shared counter on every way out of the block, exceptions included.
    struct DepthGuard {
      unsigned& depth;
      explicit DepthGuard(unsigned& d) : depth(d) { ++depth; }
      ~DepthGuard() { --depth; }
    } guard(cache.inference_depth);
    owner = kotlin_name_type(cache, path, facts, *initializer->receiver, offset);
  }
  if (!owner) return std::nullopt;
  std::optional<MemberInFile> member = member_with_facts(cache, *owner, initializer->callee);
  if (!member || member->declaration.kind != "fun") return std::nullopt;
  return return_type(cache, member->path, *member->facts, member->declaration);
}

}  // namespace quorvel
