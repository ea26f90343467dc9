// Go edges and related files.
#include "edges/semantic/go.h"

#include <algorithm>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/go_internal.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

const LazyRegex kImportSpec(R"re(^\s*(?:\w+\s+|\.\s+|_\s+)?"([^"]+)")re");
const LazyRegex kPackage(R"re((?m)^\s*package\s+(\w+))re");
const LazyRegex kTypeDef(R"re((?m)^\s*type\s+([A-Z]\w*))re");
// A receiver holds no parenthesis: its scan ends at the next one, so lines
// of unclosed `func (` cost their own length, not the rest of the text each.
const LazyRegex kFuncDef(R"re((?m)^\s*func\s+(?:\([^()]*\)\s+)?([A-Z]\w*)\s*\()re");
const LazyRegex kCall(R"re(\b([A-Z]\w*)\s*\()re");
const LazyRegex kTypeName(R"re(\b([A-Z]\w*)\b)re");
const LazyRegex kQualifiedRef(R"re(\b([a-z]\w+)\.([A-Z]\w*))re");
const LazyRegex kInitFunc(R"re((?m)^\s*func\s+init\s*\()re");

// Same-package edges link every representative of a package to every other;
// past this many, a file links only to the files of its own directory in that
// package, and past it there too, to the files around it in fragment order.
constexpr size_t kSamePackageFanOut = 64;
// An import reaches at most this many files of a package directory (its
// largest ones): a directory of hundreds of files imported by thousands
// would otherwise link every importer to every file.
constexpr size_t kDirectoryFanOut = 8;
constexpr size_t kWideUse = 65;  // a name used by this many files is widely used
constexpr double kInitPackageWeight = 0.15;

using SV = std::string_view;

// Reads the specs of an import block from `segment` (a whole block line, or
// what follows the "(" of `import (`): one spec, more after ";", and a ")"
// that closes the block.
void read_block_segment(SV segment, bool& in_block, std::vector<std::string>& out) {
  while (true) {
    SV s = trim_leading_whitespace(segment);
    if (s.starts_with(')')) {
      in_block = false;
      return;
    }
    auto m = kImportSpec->find(s);
    if (!m) return;
    out.emplace_back(m->group(s, 1));
    SV after = trim_leading_whitespace(s.substr(m->end()));
    if (after.starts_with(';')) {
      segment = after.substr(1);
      continue;
    }
    if (after.starts_with(')')) in_block = false;
    return;
  }
}

SV last_segment(SV path) {
  const size_t slash = path.rfind('/');
  return slash == SV::npos ? path : path.substr(slash + 1);
}

// Drops each text met before, keeping the first of each in order. The seen
// set holds copies of the items (a view of a string item would follow it
// nowhere once the erase moves it).
template <class List>
void dedupe_in_order(List& items) {
  using Item = typename List::value_type;
  std::unordered_set<Item> seen;
  std::erase_if(items, [&](const Item& s) { return !seen.insert(s).second; });
}

// Path text -> the directory text of a fragment path (the root stripped when
// the path lies under it).
std::string go_directory(SV path, RepoRoot root) {
  std::string rel(path);
  if (root) {
    if (auto under = path_below_root(*root, path, LeadingDot::Kept)) rel = *under;
  }
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

}  // namespace

bool is_go_path(std::string_view path) { return go_extensions().count(lowercase_extension(path)) > 0; }

std::vector<std::string> parse_go_imports(std::string_view text) {
  std::vector<std::string> out;
  bool in_block = false;
  for (SV line : split_every(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (in_block) {
      read_block_segment(line, in_block, out);
      continue;
    }
    SV t = trim_leading_whitespace(line);
    if (!t.starts_with("import")) continue;
    SV rest = trim_leading_whitespace(t.substr(6));
    if (rest.starts_with('(')) {
      in_block = true;
      read_block_segment(rest.substr(1), in_block, out);
      continue;
    }
    if (auto m = kImportSpec->find(rest)) out.emplace_back(m->group(rest, 1));
  }
  dedupe_in_order(out);
  return out;
}

std::optional<std::string> go_package_name(std::string_view text) {
  auto m = kPackage->find(text);
  if (!m) return std::nullopt;
  return std::string(m->group(text, 1));
}

GoReferences extract_go_references(std::string_view text) {
  GoReferences r;
  auto before_ends_with_dot = [&](size_t pos) { return text_before_ends_with(text, pos, "."); };
  // Where declarations name their function or method: a method's name after
  // its receiver, `func (r *T) Copy()`, is no call of Copy.
  std::unordered_set<size_t> declared_at;
  kFuncDef->for_each(text, [&](const RegexMatch& m) { return declared_at.insert(m.groups[1].first), true; });
  kCall->for_each(text, [&](const RegexMatch& m) {
    const size_t s = m.groups[1].first;
    std::string name(m.group(text, 1));
    if (declared_at.count(s) || text_before_ends_with(text, s, "func")) return true;
    if (before_ends_with_dot(s))
      r.selector_calls.insert(std::move(name));
    else
      r.calls.insert(std::move(name));
    return true;
  });
  kTypeName->for_each(text, [&](const RegexMatch& m) {
    const size_t s = m.groups[1].first;
    if (before_ends_with_dot(s) || text_before_ends_with(text, s, "type")) return true;
    r.type_refs.emplace(m.group(text, 1));
    return true;
  });
  kQualifiedRef->for_each(text, [&](const RegexMatch& m) {
    r.qualified_refs.emplace(std::string(m.group(text, 1)), std::string(m.group(text, 2)));
    return true;
  });
  return r;
}

namespace {

using IdLists = std::unordered_map<std::string, std::vector<FragmentId>>;
using PathSet = std::pmr::unordered_set<SV>;
using PathSets = std::pmr::unordered_map<SV, PathSet>;
using TextList = std::pmr::vector<SV>;

struct GoWeights {
  double import_weight = edge_type_weight("go_import").weight;
  double type_weight = edge_type_weight("go_type").weight;
  double call_weight = edge_type_weight("go_func").weight;
  double package_weight = edge_type_weight("go_same_package").weight;
  double reverse = edge_type_weight("go_import").reverse_factor;
};

// What the builder knows of the Go fragments before it links any: packages,
// directories, definitions, imports and references of each. The tables by
// file, package, directory and name, and their texts, live in the build's
// arena.
struct GoIndex {
  explicit GoIndex(Arena& arena_)
      : arena(arena_),
        package_files(arena_table<PathSets>(arena_)),
        directory_representatives(
            arena_table<std::pmr::unordered_map<SV, std::pmr::vector<const Fragment*>>>(arena_)),
        definition_files(arena_table<PathSets>(arena_)),
        init_files(arena_table<PathSet>(arena_)),
        file_packages(arena_table<std::pmr::unordered_map<SV, SV>>(arena_)),
        directory_tails(arena_table<std::pmr::unordered_map<SV, TextList>>(arena_)),
        file_imports(arena_table<std::pmr::unordered_map<SV, TextList>>(arena_)),
        file_import_tails(arena_table<PathSets>(arena_)),
        packages(arena_table<std::pmr::vector<std::optional<SV>>>(arena_)),
        directories(arena_table<TextList>(arena_)),
        name_users(arena_table<PathSets>(arena_)) {}

  Arena& arena;
  PathSets& package_files;
  IdLists package_representatives;
  std::pmr::unordered_map<SV, std::pmr::vector<const Fragment*>>& directory_representatives;
  PathSets& definition_files;
  IdLists type_definitions;
  IdLists function_definitions;
  PathSet& init_files;
  std::pmr::unordered_map<SV, SV>& file_packages;
  std::pmr::unordered_map<SV, TextList>& directory_tails;
  std::pmr::unordered_map<SV, TextList>& file_imports;
  PathSets& file_import_tails;  // (of lower-cased import tails)
  // (package, directory) -> its representatives, for the capped same-package rule.
  IdLists package_dir_representatives;
  IdLists directory_targets;
  std::pmr::vector<std::optional<SV>>& packages;
  TextList& directories;
  std::vector<GoReferences> refs;
  PathSets& name_users;

  bool widely_used(SV k) const {
    auto it = name_users.find(k);
    return it != name_users.end() && it->second.size() >= kWideUse;
  }
  const SV* package_of(SV path) const { return find_in(file_packages, path); }
  // The entry of `table` for `key`, a new one keeping a copy of it.
  template <class Table>
  typename Table::mapped_type& entry(Table& table, SV key) {
    auto it = table.find(key);
    if (it == table.end()) it = table.try_emplace(keep_text(arena, key)).first;
    return it->second;
  }
};

bool too_many_files(const PathSet* set) { return set && set->size() > kMaxNameFiles; }

// Each fragment's package, directory, definitions, init function and
// imports, in fragment order.
void index_go_fragments(const std::vector<const Fragment*>& go, RepoRoot root, const RepresentativeMap& reps,
                        GoIndex& x) {
  x.packages.resize(go.size());
  x.directories.resize(go.size());
  for (size_t i = 0; i < go.size(); ++i) {
    const Fragment& f = *go[i];
    const SV text = f.content ? SV(*f.content) : SV();
    if (auto p = go_package_name(text)) x.packages[i] = keep_text(x.arena, to_lower(*p));
    x.directories[i] = keep_text(x.arena, go_directory(f.path(), root));
    const bool rep = reps.at(f.path()) == f.id;
    if (x.packages[i]) {
      const std::string package(*x.packages[i]);
      x.package_files[*x.packages[i]].insert(f.path());
      if (rep) {
        x.package_representatives[package].push_back(f.id);
        x.package_dir_representatives[package + '\0' + std::string(x.directories[i])].push_back(f.id);
      }
    }
    if (rep) {
      auto [it, fresh] = x.directory_representatives.try_emplace(x.directories[i]);
      if (fresh) x.directory_tails[last_segment(x.directories[i])].push_back(x.directories[i]);
      it->second.push_back(&f);
    }
    std::unordered_set<std::string> types, funcs;
    kTypeDef->for_each(text, [&](const RegexMatch& m) { return types.emplace(m.group(text, 1)), true; });
    kFuncDef->for_each(text, [&](const RegexMatch& m) { return funcs.emplace(m.group(text, 1)), true; });
    for (const std::string& t : types) {
      std::string k = to_lower(t);
      x.entry(x.definition_files, k).insert(f.path());
      add_pruned_name(x.type_definitions, k, f.id);
    }
    for (const std::string& n : funcs) {
      std::string k = to_lower(n);
      x.entry(x.definition_files, k).insert(f.path());
      add_pruned_name(x.function_definitions, k, f.id);
    }
    if (kInitFunc->is_match(text)) x.init_files.insert(f.path());
    if (x.packages[i]) x.file_packages[f.path()] = *x.packages[i];
    std::vector<std::string> imports = parse_go_imports(text);
    if (!imports.empty()) {
      auto& list = x.file_imports[f.path()];
      for (const std::string& p : imports) list.push_back(keep_text(x.arena, p));
    }
  }
  drop_crowded_names(x.type_definitions);
  drop_crowded_names(x.function_definitions);
}

// The directories' link targets (at most kDirectoryFanOut representatives,
// largest first) and each file's import tails.
void index_directories_and_imports(GoIndex& x) {
  for (auto& [dir, reps_in_dir] : x.directory_representatives) {
    std::vector<const Fragment*> chosen(reps_in_dir.begin(), reps_in_dir.end());
    if (chosen.size() > kDirectoryFanOut) {
      std::stable_sort(chosen.begin(), chosen.end(),
                       [](const Fragment* a, const Fragment* b) { return a->token_count > b->token_count; });
      chosen.resize(kDirectoryFanOut);
    }
    auto& ids = x.directory_targets[std::string(dir)];
    for (const Fragment* f : chosen) ids.push_back(f->id);
  }
  for (auto& [path, list] : x.file_imports) {
    dedupe_in_order(list);
    auto& tails = x.file_import_tails[path];
    for (SV p : list) {
      const std::string tail = to_lower(last_segment(p));
      if (!tails.count(tail)) tails.insert(keep_text(x.arena, tail));
    }
  }
}

// Each fragment's references, and the files using each defined name (up to
// kWideUse of them).
void read_go_references(const std::vector<const Fragment*>& go, GoIndex& x) {
  x.refs.resize(go.size());
  for (size_t i = 0; i < go.size(); ++i) {
    const Fragment& f = *go[i];
    x.refs[i] = extract_go_references(f.content ? SV(*f.content) : SV());
    for (const auto* names : {&x.refs[i].type_refs, &x.refs[i].calls}) {
      for (const std::string& n : *names) {
        std::string k = to_lower(n);
        if (!x.definition_files.count(k)) continue;
        auto& users = x.entry(x.name_users, k);
        if (users.size() < kWideUse) users.insert(f.path());
      }
    }
  }
}

// The edges of the fragment at position `i`: a representative's imports, the
// names it uses, its selector and qualified calls, and its package.
void link_go_fragment(const Fragment& f, size_t i, bool rep, const GoIndex& x, const GoWeights& w, EdgeMap& edges) {
  const GoReferences& r = x.refs[i];
  auto link = [&](const FragmentId& target, double weight) {
    if (!(target == f.id)) add_edge_with_reverse(edges, f.id, target, weight, w.reverse);
  };
  auto link_all = [&](const std::vector<FragmentId>* targets, double weight) {
    if (targets)
      for (const FragmentId& t : *targets) link(t, weight);
  };

  if (rep) {
    if (const auto* imports = find_in(x.file_imports, SV(f.path()))) {
      for (SV p : *imports) {
        const std::string q = to_lower(last_segment(p));
        if (!too_many_files(find_in(x.package_files, q)))
          link_all(find_in(x.package_representatives, q), w.import_weight);
        for (SV segment : split_every(p, '/')) {
          const auto* dirs = find_in(x.directory_tails, segment);
          if (!dirs) continue;
          for (SV d : *dirs) {
            const bool matches = p == d || (p.size() > d.size() && p.ends_with(d) && p[p.size() - d.size() - 1] == '/') ||
                                 p.find('/' + std::string(d) + '/') != SV::npos;
            if (matches) link_all(find_in(x.directory_targets, std::string(d)), w.import_weight);
          }
        }
      }
    }
  }

  const SV* own_package = x.package_of(f.path());
  const auto* own_tails = find_in(x.file_import_tails, SV(f.path()));
  auto link_names = [&](const std::unordered_set<std::string>& names, const IdLists& definitions, double weight) {
    for (const std::string& n : names) {
      const std::string k = to_lower(n);
      if (too_many_files(find_in(x.definition_files, k))) continue;
      const auto* targets = find_in(definitions, k);
      if (!targets) continue;
      const bool wide = x.widely_used(k);
      for (const FragmentId& t : *targets) {
        if (wide) {
          const SV* pt = x.package_of(t.path_str());
          if (!pt) continue;
          const bool same = own_package && *own_package == *pt;
          if (!same && !(own_tails && own_tails->count(*pt))) continue;
        }
        link(t, weight);
      }
    }
  };
  link_names(r.type_refs, x.type_definitions, w.type_weight);
  link_names(r.calls, x.function_definitions, w.call_weight);

  for (const std::string& n : r.selector_calls) {
    const std::string k = to_lower(n);
    if (too_many_files(find_in(x.definition_files, k))) continue;
    const auto* targets = find_in(x.function_definitions, k);
    if (!targets) continue;
    for (const FragmentId& t : *targets) {
      const SV* pt = x.package_of(t.path_str());
      const bool same = (!own_package && !pt) || (own_package && pt && *own_package == *pt);
      if (same) link(t, w.call_weight);
    }
  }

  for (const auto& [qualifier, name] : r.qualified_refs) {
    const std::string q = to_lower(qualifier);
    if (too_many_files(find_in(x.package_files, q))) continue;
    const std::string k = to_lower(name);
    bool found = false;
    for (const auto* definitions : {&x.function_definitions, &x.type_definitions}) {
      const auto* targets = find_in(*definitions, k);
      if (!targets) continue;
      for (const FragmentId& t : *targets) {
        const SV* pt = x.package_of(t.path_str());
        if (!pt || *pt != q || t == f.id) continue;
        link(t, w.call_weight);
        found = true;
      }
    }
    if (!found) link_all(find_in(x.package_representatives, q), w.call_weight);
  }

  if (rep && own_package) {
    const double weight = x.init_files.count(f.path()) ? kInitPackageWeight : w.package_weight;
    const auto* members = find_in(x.package_representatives, std::string(*own_package));
    if (members && members->size() > kSamePackageFanOut)
      members = find_in(x.package_dir_representatives,
                        std::string(*own_package) + '\0' + std::string(x.directories[i]));
    if (members && members->size() > kSamePackageFanOut) {
      // The files around this one in fragment order (the first ones when
      // this file's own text names no package).
      const auto at = std::find(members->begin(), members->end(), f.id);
      const size_t pos = at == members->end() ? 0 : static_cast<size_t>(at - members->begin());
      const size_t half = kSamePackageFanOut / 2;
      size_t lo = pos > half ? pos - half : 0;
      const size_t hi = std::min(members->size(), lo + kSamePackageFanOut + 1);
      lo = hi > kSamePackageFanOut + 1 ? hi - kSamePackageFanOut - 1 : 0;
      for (size_t j = lo; j < hi; ++j) link((*members)[j], weight);
    } else {
      link_all(members, weight);
    }
  }
}

}  // namespace

EdgeMap GoEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  const std::vector<const Fragment*> go = fragments_where(fragments, is_go_path);
  EdgeMap edges;
  if (go.empty()) return edges;

  const GoWeights weights;
  // Empty only for a stopped run (every Go file has one): nothing to index.
  const RepresentativeMap reps = representative_fragment_by_path_refs(go, current_run());
  if (reps.empty()) return edges;
  // The index's tables by file, package and name live in one arena for the
  // build: a build stopped with them full frees a few large blocks, not
  // several per file.
  Arena arena;
  GoIndex index(arena);
  index_go_fragments(go, root, reps, index);
  index_directories_and_imports(index);
  read_go_references(go, index);

  FragmentPoller poller;
  for (size_t i = 0; i < go.size(); ++i) {
    if (poller.should_stop_at(i, edges)) return edges;
    const Fragment& f = *go[i];
    link_go_fragment(f, i, reps.at(f.path()) == f.id, index, weights, edges);
  }
  return edges;
}

std::vector<std::string> GoEdgeBuilder::related_files(std::span<const std::string> changed,
                                                      std::span<const std::string> candidates, RepoRoot root,
                                                      const FileTextIndex* texts) const {
  RelatedFilesStop stop;
  const RelatedPaths paths(root, texts);
  // The tables by path, package and import tail, and their texts, live in
  // one arena and are never destroyed: a change of a million files stopped
  // with them full frees a few large blocks, not several per file.
  Arena arena;
  std::vector<RelatedEntry> changed_go;
  for (const std::string& c : changed) {
    if (stop.should_stop()) return {};
    if (is_go_path(c)) changed_go.push_back({&c, keep_text(arena, paths.rel(c))});
  }
  if (changed_go.empty()) return {};
  auto& changed_set = arena_table<TextSet>(arena);
  if (!keep_paths_unless_stopped(arena, changed_set, changed, [&](const std::string& c) { return paths.rel(c); }, stop))
    return {};

  std::vector<RelatedEntry> cands;
  for (const std::string& c : candidates) {
    if (stop.should_stop()) return {};
    if (!is_go_path(c)) continue;
    const std::string rel = paths.rel(c);
    if (!changed_set.count(rel)) cands.push_back({&c, keep_text(arena, rel)});
  }
  auto directory = [](SV rel) -> std::optional<SV> {
    if (rel.empty()) return std::nullopt;
    const size_t slash = rel.rfind('/');
    return slash == SV::npos ? SV() : rel.substr(0, slash);
  };
  auto& changed_dirs = arena_table<TextSet>(arena);  // (views of the kept paths)
  for (const RelatedEntry& c : changed_go) {
    if (stop.should_stop()) return {};
    if (auto d = directory(c.rel)) changed_dirs.insert(*d);
  }

  auto& result = arena_table<TextSet>(arena);
  std::vector<std::string> out;
  auto take = [&](const RelatedEntry& p) {
    if (result.insert(p.rel).second) out.push_back(*p.given);
  };
  for (const RelatedEntry& c : cands) {
    if (stop.should_stop()) return {};
    if (auto d = directory(c.rel); d && changed_dirs.count(*d)) take(c);
  }

  struct Facts {
    SV package;
    const TextSet* import_tails;
  };
  auto facts_of = [&](const RelatedEntry& p) -> std::optional<Facts> {
    const SharedStr text = paths.shared_text(*p.given, p.rel);
    if (!text) return std::nullopt;
    std::optional<std::string> package = go_package_name(*text);
    if (!package) return std::nullopt;
    auto& import_tails = arena_table<TextSet>(arena);
    for (const std::string& i : parse_go_imports(*text)) keep_in(arena, import_tails, to_lower(last_segment(i)));
    return Facts{keep_text(arena, to_lower(*package)), &import_tails};
  };
  // A candidate with facts, listed under its package and under each of its
  // import tails: a pass looks up the frontier's names there instead of
  // comparing every frontier file with every candidate.
  using EntryLists = std::pmr::unordered_map<SV, std::pmr::vector<const RelatedEntry*>>;
  auto& by_package = arena_table<EntryLists>(arena);
  auto& by_import_tail = arena_table<EntryLists>(arena);
  // kept for the candidates a pass starts from
  auto& candidate_facts = arena_table<std::pmr::unordered_map<SV, Facts>>(arena);
  for (const RelatedEntry& c : cands) {
    if (stop.should_stop()) return {};
    std::optional<Facts> facts = facts_of(c);
    if (!facts) continue;
    by_package[facts->package].push_back(&c);
    for (SV tail : *facts->import_tails) by_import_tail[tail].push_back(&c);
    candidate_facts.insert_or_assign(c.rel, *facts);
  }

  std::vector<RelatedEntry> frontier = changed_go;
  for (int pass = 0; pass < 2 && !frontier.empty(); ++pass) {
    // A candidate is related to some frontier file when its package is one a
    // frontier file imports, or it imports a frontier file's package.
    auto& imported = arena_table<TextSet>(arena);
    auto& packages = arena_table<TextSet>(arena);
    for (const RelatedEntry& f : frontier) {
      if (stop.should_stop()) return {};
      const Facts* known = find_in(candidate_facts, f.rel);
      const std::optional<Facts> read = known ? std::nullopt : facts_of(f);
      const Facts* own = known ? known : read ? &*read : nullptr;
      if (!own) continue;
      packages.insert(own->package);
      imported.insert(own->import_tails->begin(), own->import_tails->end());
    }
    std::vector<RelatedEntry> next;
    auto reach = [&](const std::pmr::vector<const RelatedEntry*>* found) {
      if (!found) return;
      for (const RelatedEntry* c : *found) {
        if (stop.should_stop()) return;
        if (result.count(c->rel)) continue;
        take(*c);
        next.push_back(*c);
      }
    };
    for (SV tail : imported) {
      if (stop.should_stop()) return {};
      reach(find_in(by_package, tail));
    }
    for (SV package : packages) {
      if (stop.should_stop()) return {};
      reach(find_in(by_import_tail, package));
    }
    frontier = std::move(next);
  }
  if (stop.stopped() || !sort_paths_by_components(out, stop)) return {};
  return out;
}

std::unique_ptr<EdgeBuilder> make_go_edge_builder() { return std::make_unique<GoEdgeBuilder>(); }

}  // namespace quorvel
