// Rust edges and related files.
#include "edges/semantic/rust_lang.h"

#include <algorithm>
#include <memory_resource>
#include <unordered_map>

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/rust_lang_internal.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "types/arena_texts.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

const LazyRegex kModDecl(R"re((?m)^\s*(?:pub\s+)?mod\s+(\w+)\s*[;{])re");
const LazyRegex kUse(R"re((?m)^\s*use\s+([\w:]+(?:::\{[^}]+\})?))re");
const LazyRegex kPubUse(R"re((?m)^\s*pub\s+use\s+([\w:]+))re");
// A visibility such as pub(crate) or pub(in a::b) holds no parenthesis: its
// scan ends at the next one, so lines of unclosed `pub(` stay linear.
const LazyRegex kTypeDef(R"re((?m)^\s*(?:pub(?:\([^()]*\))?\s+)?(?:struct|enum|trait|type|union)\s+([A-Z]\w*))re");
const LazyRegex kFnDef(R"re((?m)^\s*(?:pub(?:\([^()]*\))?\s+)?(?:async\s+)?fn\s+([a-z_]\w*))re");
const LazyRegex kImplFor(R"re((?m)^\s*impl(?:<[^<>]*>)?\s+(\w+)\s+for\s+(\w+))re");
const LazyRegex kTypeName(R"re(\b([A-Z]\w*)\b)re");
const LazyRegex kCall(R"re(\b([a-z_]\w+)\s*[(<])re");
const LazyRegex kPath(R"re(\b\w+(?:::\w+)+)re");

constexpr SV kKeywordsText =
    "if else for while loop match return break continue let mut ref fn pub mod use struct enum trait impl type "
    "where as in self super crate extern async await move unsafe const static dyn box true false Some None Ok Err "
    "vec println eprintln format write writeln panic assert assert_eq assert_ne debug_assert todo unimplemented "
    "unreachable cfg derive allow deny warn";


// The pieces of a path between its "::" separators, empty pieces kept.
std::vector<SV> split_path(SV path) {
  std::vector<SV> out;
  while (true) {
    const size_t sep = path.find("::");
    out.push_back(path.substr(0, sep));
    if (sep == SV::npos) return out;
    path.remove_prefix(sep + 2);
  }
}

SV after_last_separator(SV path) {
  const size_t sep = path.rfind("::");
  return sep == SV::npos ? path : path.substr(sep + 2);
}

// The normalised directory text of a path ("" at the top).
std::string parent_dir(SV path) {
  const std::string normal = normalized_path(path, LeadingDot::Kept);
  const size_t slash = normal.rfind('/');
  return slash == std::string::npos ? std::string() : normal.substr(0, slash);
}

std::string pair_key(SV a, SV b) {
  std::string key(a);
  key += '\0';
  key.append(b);
  return key;
}

}  // namespace

bool is_rust_path(std::string_view path) { return rust_extensions().count(lowercase_extension(path)) > 0; }

const std::unordered_set<std::string_view>& rust_keywords() {
  static const Immortal<std::unordered_set<SV>> words(word_set(kKeywordsText));
  return *words;
}

std::string rust_module_name(std::string_view path) {
  const std::string stem = to_lower(file_stem_string(path));
  if (stem != "mod" && stem != "lib") return stem;
  std::vector<SV> parts = path_components(path);
  if (parts.size() < 2) return stem;
  const SV parent = parts[parts.size() - 2];
  if (parent == "." || parent == ".." || parent == "/") return stem;
  return to_lower(parent);
}

std::unordered_set<std::string> rust_declared_modules(std::string_view text) {
  std::unordered_set<std::string> out;
  kModDecl->for_each(text, [&](const RegexMatch& m) { return out.emplace(m.group(text, 1)), true; });
  return out;
}

std::unordered_set<std::string> rust_use_paths(std::string_view text) {
  std::unordered_set<std::string> out;
  kUse->for_each(text, [&](const RegexMatch& m) { return out.emplace(m.group(text, 1)), true; });
  return out;
}

std::vector<std::string> collect_capture_group1(const Regex& regex, std::string_view text) {
  std::vector<std::string> out;
  regex.for_each(text, [&](const RegexMatch& m) { return out.emplace_back(m.group(text, 1)), true; });
  return out;
}

namespace {

using Ids = std::vector<FragmentId>;
using Paths = std::pmr::unordered_set<SV>;
// Name -> the paths of the files that have it.
using PathsByName = std::pmr::unordered_map<SV, Paths>;

struct RustWeights {
  double mod = 0.0, use = 0.0, type = 0.0, fn = 0.0, crate = 0.0, reverse = 0.0;
};

// What the Rust fragments define and declare, by stem, module, name and
// path. The tables of paths, stems and traits, and their texts, live in the
// build's arena.
struct RustIndex {
  explicit RustIndex(std::pmr::memory_resource& arena)
      : stem_files(arena_table<PathsByName>(arena)),
        module_files(arena_table<PathsByName>(arena)),
        defined_name_files(arena_table<PathsByName>(arena)),
        impl_traits(arena_table<std::pmr::vector<std::pair<const Fragment*, std::pmr::vector<SV>>>>(arena)),
        stems(arena_table<std::pmr::vector<SV>>(arena)) {}
  PathsByName &stem_files, &module_files, &defined_name_files;
  std::unordered_map<std::string, Ids> stem_targets, module_targets, type_definitions, function_definitions;
  // Lookups by (path, name) and (module name, name) in place of scans over
  // every definition of a name.
  std::unordered_map<std::string, Ids> path_functions, path_definitions, module_definitions;
  std::unordered_map<std::string, Ids> representatives_by_parent;
  std::pmr::vector<std::pair<const Fragment*, std::pmr::vector<SV>>>& impl_traits;
  std::pmr::vector<SV>& stems;
};

bool holds_other(const Ids* ids, const FragmentId& self) {
  if (!ids) return false;
  for (const FragmentId& id : *ids)
    if (!(id == self)) return true;
  return false;
}

bool too_many(const Paths* files) { return files && files->size() > kMaxNameFiles; }

// Links `f` to each of `targets` but itself.
void link_targets(EdgeMap& edges, const Fragment& f, const Ids* targets, double weight, double reverse) {
  if (!targets) return;
  for (const FragmentId& t : *targets)
    if (!(t == f.id)) add_edge_with_reverse(edges, f.id, t, weight, reverse);
}

// The stems, modules, definitions, declared modules and trait impls of every
// fragment; names defined by too many fragments are dropped from the lookups.
// The tables by file and their texts live in `arena`.
RustIndex index_rust_fragments(const std::vector<const Fragment*>& rust, const RepresentativeMap& reps,
                               Arena& arena) {
  RustIndex index(arena);
  auto& module_of_path = arena_table<std::pmr::unordered_map<SV, SV>>(arena);
  // The paths filed under `name`, a new entry keeping a copy of it.
  const auto files_named = [&arena](PathsByName& table, SV name) -> Paths& {
    auto it = table.find(name);
    if (it == table.end()) it = table.try_emplace(keep_text(arena, name)).first;
    return it->second;
  };
  index.stems.resize(rust.size());

  // A path without a parent shares it with no lib or mod file, which always has one.
  for (const auto& [path, id] : reps)
    if (auto parent = parent_key(path)) index.representatives_by_parent[*parent].push_back(id);
  for (size_t i = 0; i < rust.size(); ++i) {
    const Fragment& f = *rust[i];
    const SV text = f.content ? SV(*f.content) : SV();
    const bool rep = reps.at(f.path()) == f.id;
    index.stems[i] = keep_text(arena, to_lower(file_stem_string(f.path())));
    index.stem_files[index.stems[i]].insert(f.path());
    if (rep) index.stem_targets[std::string(index.stems[i])].push_back(f.id);
    auto [module_it, fresh] = module_of_path.try_emplace(f.path());
    if (fresh) module_it->second = keep_text(arena, rust_module_name(f.path()));
    const SV module = module_it->second;
    index.module_files[module].insert(f.path());
    if (rep) index.module_targets[std::string(module)].push_back(f.id);

    std::unordered_set<std::string> fns, types;
    kFnDef->for_each(text, [&](const RegexMatch& m) { return fns.emplace(m.group(text, 1)), true; });
    kTypeDef->for_each(text, [&](const RegexMatch& m) { return types.emplace(m.group(text, 1)), true; });
    for (const std::string& t : types) {
      const std::string k = to_lower(t);
      files_named(index.defined_name_files, k).insert(f.path());
      add_pruned_name(index.type_definitions, k, f.id);
      add_pruned_name(index.path_definitions, pair_key(f.path(), k), f.id);
      add_pruned_name(index.module_definitions, pair_key(module, k), f.id);
    }
    for (const std::string& n : fns) {
      const std::string k = to_lower(n);
      files_named(index.defined_name_files, k).insert(f.path());
      add_pruned_name(index.function_definitions, k, f.id);
      add_pruned_name(index.path_functions, pair_key(f.path(), k), f.id);
      add_pruned_name(index.path_definitions, pair_key(f.path(), k), f.id);
      add_pruned_name(index.module_definitions, pair_key(module, k), f.id);
    }
    for (const std::string& m : rust_declared_modules(text)) {
      const std::string k = to_lower(m);
      if (files_named(index.module_files, k).insert(f.path()).second) index.module_targets[k].push_back(f.id);
    }
    std::pmr::vector<SV> traits(&arena);
    MatchCursor cursor(*kImplFor, text);
    while (auto pair = capture_pairs_next(cursor)) traits.push_back(keep_text(arena, pair->first));
    if (!traits.empty()) index.impl_traits.emplace_back(&f, std::move(traits));
  }
  for (auto* lookup : {&index.type_definitions, &index.function_definitions, &index.path_functions,
                       &index.path_definitions, &index.module_definitions})
    drop_crowded_names(*lookup);
  return index;
}

// Each fragment's `pub use` paths. A re-exported name defined by another
// fragment becomes a stem target of the re-exporting fragment, unless more
// fragments re-export it than a use may link to: then it is no alias. The
// paths and the tables of aliases live in `arena`.
using PubUses = std::pmr::vector<std::pmr::vector<SV>>;
const PubUses& read_reexports(const std::vector<const Fragment*>& rust, RustIndex& index,
                              Arena& arena) {
  auto& pub_uses = arena_table<PubUses>(arena);
  pub_uses.resize(rust.size());
  auto& reexport_aliases = arena_table<std::pmr::vector<std::pair<SV, const FragmentId*>>>(arena);
  for (size_t i = 0; i < rust.size(); ++i) {
    const Fragment& f = *rust[i];
    for (const std::string& p : collect_capture_group1(*kPubUse, f.content ? SV(*f.content) : SV()))
      pub_uses[i].push_back(keep_text(arena, p));
    for (SV p : pub_uses[i]) {
      const std::string name = to_lower(after_last_separator(p));
      if (name.empty() || index.stem_targets.count(name)) continue;
      if (holds_other(find_in(index.type_definitions, name), f.id) ||
          holds_other(find_in(index.function_definitions, name), f.id))
        reexport_aliases.emplace_back(keep_text(arena, name), &f.id);
    }
  }
  // A name that more fragments re-export than a use may link to is no alias.
  auto& alias_counts = arena_table<std::pmr::unordered_map<SV, size_t>>(arena);
  for (const auto& [name, id] : reexport_aliases) ++alias_counts[name];
  for (const auto& [name, id] : reexport_aliases)
    if (alias_counts[name] <= kMaxNameFragments) index.stem_targets[std::string(name)].push_back(*id);
  return pub_uses;
}

// Trait impls to the traits' definitions, and `pub use` paths to the types and
// functions they name.
void link_impls_and_reexports(const std::vector<const Fragment*>& rust, const RustIndex& index,
                              const PubUses& pub_uses, const RustWeights& w,
                              EdgeMap& edges) {
  for (const auto& [f, traits] : index.impl_traits)
    for (SV tr : traits)
      link_targets(edges, *f, find_in(index.type_definitions, to_lower(tr)), w.type, w.reverse);
  for (size_t i = 0; i < rust.size(); ++i) {
    const Fragment& f = *rust[i];
    for (SV p : pub_uses[i]) {
      const std::string name = to_lower(after_last_separator(p));
      link_targets(edges, f, find_in(index.type_definitions, name), w.use, w.reverse);
      link_targets(edges, f, find_in(index.function_definitions, name), w.use, w.reverse);
    }
  }
}

// One fragment's references: use paths, module declarations, type names,
// calls, method calls and `a::b` paths, and a crate root's siblings.
void link_references(const Fragment& f, SV stem, const RepresentativeMap& reps,
                     const RustIndex& index, const RustWeights& w, EdgeMap& edges) {
  const auto& keywords = rust_keywords();
  const SV text = f.content ? SV(*f.content) : SV();
  auto link = [&](const Ids* targets, double weight) { link_targets(edges, f, targets, weight, w.reverse); };

  std::unordered_set<std::string> type_refs, calls, method_calls;
  std::unordered_set<std::string> path_pairs;  // "a\0b"
  kTypeName->for_each(text, [&](const RegexMatch& m) {
    const SV name = m.group(text, 1);
    if (!keywords.count(name)) type_refs.emplace(name);
    return true;
  });
  kCall->for_each(text, [&](const RegexMatch& m) {
    const SV name = m.group(text, 1);
    const size_t s = m.groups[1].first;
    if (keywords.count(name)) return true;
    if (s >= 2 && text.substr(s - 2, 2) == "::") return true;
    if (text_before_ends_with(text, s, "fn")) return true;
    if (s >= 1 && text[s - 1] == '.')
      method_calls.emplace(name);
    else
      calls.emplace(name);
    return true;
  });
  kPath->for_each(text, [&](const RegexMatch& m) {
    const std::vector<SV> segments = split_path(m.group(text, 0));
    for (size_t j = 0; j + 1 < segments.size(); ++j) path_pairs.insert(pair_key(segments[j], segments[j + 1]));
    return true;
  });

  for (const std::string& u : rust_use_paths(text)) {
    for (SV piece : split_path(u)) {
      const std::string k = to_lower(piece);
      if (!too_many(find_in(index.module_files, k))) link(find_in(index.module_targets, k), w.use);
      if (!too_many(find_in(index.stem_files, k))) link(find_in(index.stem_targets, k), w.use);
    }
  }
  for (const std::string& m : rust_declared_modules(text)) {
    const std::string k = to_lower(m);
    const Ids* targets = find_in(index.stem_targets, k);
    if (!targets || !too_many(find_in(index.stem_files, k))) {
      link(targets, w.mod);
      continue;
    }
    // A stem shared by many files (tests, utils, error): only the files
    // this declaration can name, beside the declaring file or under its
    // own directory.
    const std::string dir = parent_dir(f.path());
    const std::string own_dir = dir + (dir.empty() ? "" : "/") + std::string(stem);
    const std::string wanted[] = {dir + (dir.empty() ? "" : "/") + m + ".rs",
                                  dir + (dir.empty() ? "" : "/") + m + "/mod.rs", own_dir + "/" + m + ".rs",
                                  own_dir + "/" + m + "/mod.rs"};
    for (const FragmentId& t : *targets) {
      const std::string path = normalized_path(t.path_str(), LeadingDot::Kept);
      if (std::find(std::begin(wanted), std::end(wanted), path) != std::end(wanted) && !(t == f.id))
        add_edge_with_reverse(edges, f.id, t, w.mod, w.reverse);
    }
  }
  for (const std::string& t : type_refs) {
    const std::string k = to_lower(t);
    if (!too_many(find_in(index.defined_name_files, k))) link(find_in(index.type_definitions, k), w.type);
  }
  for (const std::string& c : calls) {
    const std::string k = to_lower(c);
    if (!too_many(find_in(index.defined_name_files, k))) link(find_in(index.function_definitions, k), w.fn);
  }
  for (const std::string& c : method_calls) link(find_in(index.path_functions, pair_key(f.path(), to_lower(c))), w.fn);

  for (const std::string& key : path_pairs) {
    const size_t sep = key.find('\0');
    const std::string ka = to_lower(SV(key).substr(0, sep));
    const std::string kb = to_lower(SV(key).substr(sep + 1));
    // self:: and super:: name this file's items; any other left side, the
    // items of files whose module name it is (this file's included when it
    // is this file's own module name).
    const Ids* accepted = ka == "self" || ka == "super" ? find_in(index.path_definitions, pair_key(f.path(), kb))
                                                        : find_in(index.module_definitions, pair_key(ka, kb));
    // The fallback to the module itself keeps the limit of use paths: a
    // module name shared by many files (io, error) names none of them.
    if (holds_other(accepted, f.id))
      link(accepted, w.use);
    else if (!too_many(find_in(index.module_files, ka)))
      link(find_in(index.module_targets, ka), w.use);
  }

  if ((stem == "lib" || stem == "mod") && reps.at(f.path()) == f.id)
    if (auto parent = parent_key(f.path())) link(find_in(index.representatives_by_parent, *parent), w.crate);
}

}  // namespace

EdgeMap RustEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  const std::vector<const Fragment*> rust = fragments_where(fragments, is_rust_path);
  EdgeMap edges;
  if (rust.empty()) return edges;

  RustWeights weights;
  weights.mod = edge_type_weight("rust_mod").weight;
  weights.use = edge_type_weight("rust_use").weight;
  weights.type = edge_type_weight("rust_type").weight;
  weights.fn = edge_type_weight("rust_fn").weight;
  weights.crate = edge_type_weight("rust_same_crate").weight;
  weights.reverse = edge_type_weight("rust_mod").reverse_factor;

  // Empty only for a stopped run (every Rust file has one): nothing to index.
  const RepresentativeMap reps = representative_fragment_by_path_refs(rust, current_run());
  if (reps.empty()) return edges;
  // The index's tables by file live in one arena for the build: a build
  // stopped with them full frees a few large blocks, not several per file.
  Arena arena;
  RustIndex index = index_rust_fragments(rust, reps, arena);
  const PubUses& pub_uses = read_reexports(rust, index, arena);
  link_impls_and_reexports(rust, index, pub_uses, weights, edges);

  FragmentPoller poller;
  for (size_t i = 0; i < rust.size(); ++i) {
    if (poller.should_stop_at(i, edges)) return edges;
    link_references(*rust[i], index.stems[i], reps, index, weights, edges);
  }
  return edges;
}

std::vector<std::string> RustEdgeBuilder::related_files(std::span<const std::string> changed,
                                                        std::span<const std::string> candidates, RepoRoot root,
                                                        const FileTextIndex* texts) const {
  RelatedFilesStop stop;
  const RelatedPaths paths(root, texts);
  // The tables by path and module, and their texts, live in one arena and
  // are never destroyed: a change of a million files stopped with them full
  // frees a few large blocks, not several per file.
  Arena arena;
  using TextList = std::pmr::vector<SV>;
  std::vector<RelatedEntry> changed_rust;
  for (const std::string& c : changed) {
    if (stop.should_stop()) return {};
    if (is_rust_path(c)) changed_rust.push_back({&c, keep_text(arena, paths.rel(c))});
  }
  if (changed_rust.empty()) return {};

  struct Facts {
    const TextSet* use_segments;  // lower-cased
    const TextList* declared;     // as written, each once
  };
  std::vector<RelatedEntry> cands;
  // module name -> positions in cands
  auto& by_module = arena_table<std::pmr::unordered_map<SV, std::pmr::vector<size_t>>>(arena);
  auto& facts = arena_table<std::pmr::unordered_map<SV, Facts>>(arena);  // relative path -> facts
  for (const std::string& c : candidates) {
    if (stop.should_stop()) return {};
    if (!is_rust_path(c)) continue;
    const RelatedEntry p{&c, keep_text(arena, paths.rel(c))};
    const std::string module = rust_module_name(p.rel);
    auto at = by_module.find(module);
    if (at == by_module.end()) at = by_module.try_emplace(keep_text(arena, module)).first;
    at->second.push_back(cands.size());
    if (const SharedStr text = paths.shared_text(*p.given, p.rel)) {
      auto& use_segments = arena_table<TextSet>(arena);
      for (const std::string& u : rust_use_paths(*text))
        for (SV piece : split_path(u)) keep_in(arena, use_segments, to_lower(piece));
      auto& declared = arena_table<TextList>(arena);
      for (const std::string& d : rust_declared_modules(*text)) declared.push_back(keep_text(arena, d));
      facts.insert_or_assign(p.rel, Facts{&use_segments, &declared});
    }
    cands.push_back(p);
  }
  auto& changed_set = arena_table<TextSet>(arena);
  if (!keep_paths_unless_stopped(arena, changed_set, changed, [&](const std::string& c) { return paths.rel(c); }, stop))
    return {};

  auto& result = arena_table<TextSet>(arena);
  std::vector<std::string> out;
  std::vector<RelatedEntry> frontier = changed_rust;
  for (int pass = 0; pass < 2 && !frontier.empty(); ++pass) {
    auto seen = [&](SV rel) { return changed_set.count(rel) || result.count(rel); };
    auto& frontier_modules = arena_table<TextSet>(arena);
    auto& wanted = arena_table<TextSet>(arena);
    for (const RelatedEntry& f : frontier) {
      if (stop.should_stop()) return {};
      keep_in(arena, frontier_modules, rust_module_name(f.rel));
      if (const Facts* fx = find_in(facts, f.rel)) {
        wanted.insert(fx->use_segments->begin(), fx->use_segments->end());
        for (SV d : *fx->declared) keep_in(arena, wanted, to_lower(d));
      }
    }
    auto& next_set = arena_table<TextSet>(arena);
    std::vector<const RelatedEntry*> next;
    auto add = [&](const RelatedEntry& c) {
      if (!seen(c.rel) && next_set.insert(c.rel).second) next.push_back(&c);
    };
    for (SV name : wanted) {
      if (stop.should_stop()) return {};
      if (const auto* positions = find_in(by_module, name))
        for (size_t k : *positions) {
          if (stop.should_stop()) return {};
          add(cands[k]);
        }
    }
    for (const RelatedEntry& c : cands) {
      if (stop.should_stop()) return {};
      if (seen(c.rel) || next_set.count(c.rel)) continue;
      const Facts* fx = find_in(facts, c.rel);
      if (!fx) continue;
      bool hit = false;
      for (SV d : *fx->declared) hit = hit || frontier_modules.count(d);
      for (SV s : *fx->use_segments) hit = hit || frontier_modules.count(s);
      if (hit) add(c);
    }
    std::vector<RelatedEntry> following;
    for (const RelatedEntry* c : next) {
      if (stop.should_stop()) return {};
      result.insert(c->rel);
      out.push_back(*c->given);
      following.push_back(*c);
    }
    frontier = std::move(following);
  }
  if (stop.stopped() || !sort_paths_by_components(out, stop)) return {};
  return out;
}

std::unique_ptr<EdgeBuilder> make_rust_edge_builder() { return std::make_unique<RustEdgeBuilder>(); }

}  // namespace quorvel
