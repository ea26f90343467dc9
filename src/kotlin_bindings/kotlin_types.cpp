/*
 * Resolves type names written in Kotlin files to their declarations and walks declared supertypes
 * to answer subtype and member questions. A text search builds an index from type name to
 * candidate files, and the parsed facts of those files then decide whether a candidate really
 * declares the type. Both hierarchy walks resolve each supertype name from the file that declares
 * the subtype, since its imports and package give the name its meaning. The index is built on the
 * first lookup and kept in the cache shared by the calls.
 */
#include "kotlin_bindings/kotlin_types.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "git/grep.h"
#include "kotlin_bindings/kotlin_types_internal.h"
#include "resource/run_state.h"
#include "source/source_store.h"
#include "util/text.h"

namespace quorvel {
namespace {

// Backquotes count as word characters so that a quoted name stays attached to its quotes until
// trim_backquotes removes them.
bool is_word_cp(char32_t cp) { return cp == '_' || cp == '`' || is_alphanumeric_cp(cp); }

std::string_view trim_backquotes(std::string_view s) {
  while (s.starts_with('`')) s.remove_prefix(1);
  while (s.ends_with('`')) s.remove_suffix(1);
  return s;
}

// Fills cache.type_index from one grep over the Kotlin sources. The pattern only picks out lines;
// kotlin_declared_names_in_line then extracts the names. After a failed grep the index still gets
// its placeholder entry, so the search is not repeated for this cache.
void build_type_index(KotlinFactsCache& cache) {
  std::unordered_map<std::string, std::vector<std::string>> index;
  std::optional<std::string_view> revision;
  if (cache.store()) revision = cache.store()->revision();
  const std::vector<std::string> options = {"-I", "-E", "-e", "(class|interface|object|typealias)[[:space:]]+[A-Za-z_]"};
  Result<GrepMatches> grep = collect_grep_matches(cache.root, options, revision, {"*.kt", "*.kts"});
  if (!grep) {
    // Types that cannot be looked up bind no caller through them: the run
    // says that a search failed.
    if (RunPtr run = current_run()) run->note_limit(LimitReason::ReadFailed);
  } else {
    for (const GrepMatch& m : grep->matches) {
      for (std::string& name : kotlin_declared_names_in_line(m.text)) {
        std::vector<std::string>& paths = index[std::move(name)];
        // Comparing with the last path alone is enough to drop repeats while the matches of one
        // file arrive together.
        if (!paths.empty() && paths.back() == m.path) continue;
        // Files beyond the first 24 for a name are dropped, which bounds how many files one lookup
        // has to parse.
        if (paths.size() < kKotlinTypeIndexFilesPerName) paths.push_back(m.path);
      }
    }
  }
  index[""];  // a built index is never empty
  cache.type_index = std::move(index);
}

KotlinTypeRef ref_of(std::string_view path, const KotlinDeclaration& d) {
  return KotlinTypeRef{std::string(path), d.name, d.scopes};
}

// Matches by simple name, and the first list wins. The pointer refers into `facts`, so the caller
// must keep those facts alive while using it.
const KotlinSupertypes* supertypes_of(const KotlinFacts& facts, std::string_view type_name) {
  for (const KotlinSupertypes& s : facts.supertype_lists) {
    if (s.type_name == type_name) return &s;
  }
  return nullptr;
}

// The types whose supertypes one search has followed to the end without
// success, with the most levels it had left there. Both searches answer the
// same for a type whatever path led to it, and fewer levels find no more, so
// a type met again with no more levels left is skipped: a hierarchy in which
// every type lists many others costs a few walks per type instead of one per
// path through it, and the answers stay those of the full walk.
struct TypeRefLess {
  bool operator()(const KotlinTypeRef& a, const KotlinTypeRef& b) const {
    return std::tie(a.path, a.name, a.scopes) < std::tie(b.path, b.name, b.scopes);
  }
};
using SearchedTypes = std::map<KotlinTypeRef, unsigned, TypeRefLess>;

bool failed_before(const SearchedTypes& searched, const KotlinTypeRef& type, unsigned left) {
  auto it = searched.find(type);
  // A failure with 4 levels left also covers a visit with 3, but not one with 5, which could still
  // reach an ancestor one level higher.
  return it != searched.end() && it->second >= left;
}

void record_failure(SearchedTypes& searched, const KotlinTypeRef& type, unsigned left) {
  unsigned& most = searched[type];
  most = std::max(most, left);
}

// Tests the supertypes of `sub` and never `sub` itself, so equal types are not reported as
// subtypes unless the hierarchy leads back to them. Cyclic declarations end at the depth limit,
// because a type is recorded as failed only after its walk finishes.
bool is_subtype_within(KotlinFactsCache& cache, const KotlinTypeRef& sub, const KotlinTypeRef& sup, unsigned depth,
                       SearchedTypes& searched) {
  // Depths 0 to 6 are expanded, so a supertype up to 7 steps above the starting type can match. A
  // type without a path has no file from which to read supertypes.
  if (depth >= kKotlinTypeSearchDepth || sub.path.empty()) return false;
  const unsigned left = kKotlinTypeSearchDepth - depth;
  if (failed_before(searched, sub, left)) return false;
  const std::optional<KotlinFactsPtr> facts = kotlin_file_facts(cache, sub.path);
  if (!facts) return false;
  const KotlinSupertypes* list = supertypes_of(**facts, sub.name);
  if (!list) return false;
  for (const std::string& s : list->supertypes) {
    const std::optional<KotlinTypeRef> t = resolve_kotlin_type_name(cache, sub.path, **facts, s);
    if (!t) {
      // When neither side resolves to a declaration, the written name is the only evidence left. A
      // resolved `sup` is never matched by name alone.
      if (sup.path.empty() && s == sup.name) return true;
      continue;
    }
    if (*t == sup || is_subtype_within(cache, *t, sup, depth + 1, searched)) return true;
  }
  record_failure(searched, sub, left);
  return false;
}

// Looks in the owner first and then depth first through its supertypes in listed order, so an
// override is found before the member it overrides. The owner itself uses up one level, so
// ancestors up to 6 steps away are searched.
std::optional<std::pair<std::string, KotlinDeclaration>> find_member_within(KotlinFactsCache& cache,
                                                                            const KotlinTypeRef& owner,
                                                                            std::string_view name, unsigned depth,
                                                                            SearchedTypes& searched) {
  if (depth >= kKotlinTypeSearchDepth || owner.path.empty()) return std::nullopt;
  const unsigned left = kKotlinTypeSearchDepth - depth;
  if (failed_before(searched, owner, left)) return std::nullopt;
  const std::optional<KotlinFactsPtr> facts = kotlin_file_facts(cache, owner.path);
  if (!facts) return std::nullopt;
  // Members carry their owner as the innermost scope: for Inner inside Outer the scopes must be
  // exactly Outer, Inner. This keeps out members of deeper nested types.
  std::vector<std::string> member_scopes = owner.scopes;
  member_scopes.push_back(owner.name);
  for (const KotlinDeclaration& d : (*facts)->declarations) {
    if (d.name == name && d.scopes == member_scopes && !is_type_declaration_kind(d.kind)) {
      return std::make_pair(owner.path, d);
    }
  }
  const KotlinSupertypes* list = supertypes_of(**facts, owner.name);
  if (!list) return std::nullopt;
  for (const std::string& s : list->supertypes) {
    if (auto t = resolve_kotlin_type_name(cache, owner.path, **facts, s)) {
      if (auto found = find_member_within(cache, *t, name, depth + 1, searched)) return found;
    }
  }
  record_failure(searched, owner, left);
  return std::nullopt;
}

}  // namespace

bool starts_upper(std::string_view text) {
  if (text.empty()) return false;
  size_t pos = 0;
  return is_upper_cp(next_code_point(text, pos));
}

// The returned view points into `import`, which must outlive it.
std::string_view kotlin_import_visible_name(const KotlinImport& import) {
  if (import.alias) return *import.alias;
  const size_t dot = import.path.rfind('.');
  return dot == std::string::npos ? std::string_view(import.path) : std::string_view(import.path).substr(dot + 1);
}

// Takes the word after each declaring keyword: "data class Foo(val x: Int)" gives Foo, and
// "companion object {" gives nothing. It can also pick up a name that is not declared, as "object
// : Base()" gives Base; lookups therefore check the parsed declarations of each candidate file.
std::vector<std::string> kotlin_declared_names_in_line(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    const size_t at = pos;
    const char32_t cp = next_code_point(text, pos);
    if (is_word_cp(cp)) {
      if (start == std::string_view::npos) start = at;
    } else if (start != std::string_view::npos) {
      words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  std::vector<std::string> names;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "class" || w == "interface" || w == "object" || w == "typealias") {
      names.emplace_back(trim_backquotes(words[i + 1]));
    }
  }
  return names;
}

// The reference points into the index or to a static empty list, so it stays valid after the call
// only while the index is left unchanged.
const std::vector<std::string>& kotlin_type_candidates(KotlinFactsCache& cache, const std::string& name) {
  static const std::vector<std::string> kNone;
  // Emptiness means that the index is not built yet, which is why building it always leaves at
  // least one entry.
  if (cache.type_index.empty()) build_type_index(cache);
  auto it = cache.type_index.find(name);
  return it == cache.type_index.end() ? kNone : it->second;
}

// The first candidate file of package `package` ("" for none) declaring the
// type `name` inside `scopes`.
static std::optional<KotlinTypeRef> kotlin_find_type_in_files(KotlinFactsCache& cache, const std::vector<std::string>& candidates,
                                                       std::string_view package, std::string_view name,
                                                       const std::vector<std::string>& scopes) {
  for (const std::string& candidate : candidates) {
    const std::optional<KotlinFactsPtr> facts = kotlin_file_facts(cache, candidate);
    if (!facts) continue;
    // A file without a package declaration counts as package "", so it matches only lookups made
    // for that package.
    if ((*facts)->package_name.value_or(std::string()) != package) continue;
    for (const KotlinDeclaration& d : (*facts)->declarations) {
      if (is_type_declaration_kind(d.kind) && d.name == name && d.scopes == scopes) return ref_of(candidate, d);
    }
  }
  return std::nullopt;
}

// Tries the file itself, then explicit imports, then top-level types of the same package, then
// wildcard imports, and stops at the first step that decides.
std::optional<KotlinTypeRef> resolve_kotlin_type_name(KotlinFactsCache& cache, std::string_view from_path,
                                                      const KotlinFacts& facts, std::string_view name) {
  const KotlinDeclaration* local = nullptr;
  for (const KotlinDeclaration& d : facts.declarations) {
    // Among types of the same name in this file the least nested one wins, and the earlier one on
    // a tie.
    if (is_type_declaration_kind(d.kind) && d.name == name && (!local || d.scopes.size() < local->scopes.size())) {
      local = &d;
    }
  }
  if (local) return ref_of(from_path, *local);

  for (const KotlinImport& import : facts.imports) {
    if (import.is_wildcard || kotlin_import_visible_name(import) != name) continue;
    // The first piece starting with an upper-case letter begins the type part.
    // "com.app.Outer.Inner" splits into package "com.app", scopes Outer and type Inner; without
    // such a piece, the last one is the type and everything before it the package.
    const std::vector<std::string_view> pieces = split_every(import.path, '.');
    size_t type_at = pieces.size() - 1;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (starts_upper(pieces[i])) {
        type_at = i;
        break;
      }
    }
    std::string package;
    for (size_t i = 0; i < type_at; ++i) {
      if (i) package += '.';
      package += pieces[i];
    }
    std::vector<std::string> scopes(pieces.begin() + static_cast<ptrdiff_t>(type_at), pieces.end() - 1);
    // The search uses the declared name from the path, since an alias exists only in the importing
    // file.
    const std::string searched(pieces.back());
    // Returns even when nothing is found: an explicit import settles the name, so falling through
    // could bind it to an unrelated type of the same name in the package.
    return kotlin_find_type_in_files(cache, kotlin_type_candidates(cache, searched), package, searched, scopes);
  }

  const std::string searched(name);
  const std::vector<std::string> candidates = kotlin_type_candidates(cache, searched);
  if (auto found = kotlin_find_type_in_files(cache, candidates, facts.package_name.value_or(std::string()), searched, {})) {
    return found;
  }
  for (const KotlinImport& import : facts.imports) {
    if (!import.is_wildcard) continue;
    // The path of a wildcard import is compared as a whole package name, and the empty scopes
    // limit the match to top-level types.
    if (auto found = kotlin_find_type_in_files(cache, candidates, import.path, searched, {})) return found;
  }
  return std::nullopt;
}

KotlinTypeRef kotlin_type_or_unresolved(KotlinFactsCache& cache, std::string_view from_path, const KotlinFacts& facts,
                                        std::string_view name) {
  if (auto found = resolve_kotlin_type_name(cache, from_path, facts, name)) return std::move(*found);
  // The empty path marks the type as unresolved: the searches cannot walk up from it, but it can
  // still match as a supertype by name.
  return KotlinTypeRef{std::string(), std::string(name), {}};
}

bool kotlin_is_subtype(KotlinFactsCache& cache, const KotlinTypeRef& sub, const KotlinTypeRef& sup, unsigned depth) {
  // Recorded failures hold only for this `sup`, so each call starts with an empty record; the same
  // goes for the member name in kotlin_find_member.
  SearchedTypes searched;
  return is_subtype_within(cache, sub, sup, depth, searched);
}

std::optional<std::pair<std::string, KotlinDeclaration>> kotlin_find_member(KotlinFactsCache& cache,
                                                                            const KotlinTypeRef& owner,
                                                                            std::string_view name, unsigned depth) {
  SearchedTypes searched;
  return find_member_within(cache, owner, name, depth, searched);
}

}  // namespace quorvel
