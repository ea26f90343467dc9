#include "edges/semantic/jvm.h"

#include <algorithm>
#include <memory_resource>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "edges/helpers_fanout.h"
#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/capture_sets.h"
#include "edges/semantic/jvm_facts.h"
#include "edges/weights.h"
#include "facts/jvm/jvm_sources.h"
#include "facts/scala/scala_facts.h"
#include "parsers/syntax.h"
#include "source/source_store.h"
#include "types/arena_texts.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;
using IdList = std::vector<FragmentId>;
// The fragments' own ids.
using IdRefs = std::pmr::vector<const FragmentId*>;

struct Weights {
  double import_w, inheritance, type, annotation, same_package, member, reverse;
};

Weights read_weights() {
  return {edge_type_weight("jvm_import").weight,
          edge_type_weight("jvm_inheritance").weight,
          edge_type_weight("jvm_type").weight,
          edge_type_weight("jvm_annotation").weight,
          edge_type_weight("jvm_same_package").weight,
          edge_type_weight("jvm_member").weight,
          edge_type_weight("jvm_import").reverse_factor};
}

SV last_segment(SV dotted) {
  const size_t dot = dotted.rfind('.');
  return dot == SV::npos ? dotted : dotted.substr(dot + 1);
}

// Everything the passes share for one build. The tables by package and file
// and their texts live in the build's arena and are never destroyed: a build
// stopped on a huge change frees a few large blocks, not several per file.
// (The name indexes hold ids, and are freed as usual.)
struct Build {
  Arena arena;  // declared first: it outlives the tables
  std::vector<const Fragment*> jvm;
  Weights w{};
  std::vector<std::optional<SV>> packages;  // per JVM fragment, from its own text (in the arena)
  std::vector<size_t> package_position;     // its position in its package's list
  std::pmr::unordered_map<SV, IdRefs>& package_fragments = arena_table<std::pmr::unordered_map<SV, IdRefs>>(arena);
  DeclaringFragments type_fragments;
  DeclaringFiles& type_files = arena_table<DeclaringFiles>(arena);
  std::unordered_map<std::string, IdList> qualified_type_fragments;
  std::unordered_map<std::string, IdList> member_fragments;
  std::pmr::unordered_map<SV, PathViewSet>& member_files = arena_table<std::pmr::unordered_map<SV, PathViewSet>>(arena);
  // The same members by file: path "\0" label, lower-cased (unqualified calls
  // reach only their own file's members).
  std::unordered_map<std::string, IdList> file_member_fragments;
  std::unordered_map<std::string, IdList> short_member_fragments;  // class label "\0" member label
  JvmLinkState state{arena};
  EdgeMap edges;

  // The entry of `key` in `table`, the key copied into the arena when new.
  template <class Table>
  typename Table::mapped_type& entry(Table& table, SV key) {
    auto it = table.find(key);
    if (it == table.end()) it = table.try_emplace(keep_text(arena, key)).first;
    return it->second;
  }
  // `text` added to `set`, copied into the arena when new.
  void keep_in(JvmLinkState::Texts& set, SV text) {
    if (!set.count(text)) set.insert(keep_text(arena, text));
  }

  void link(const Fragment& from, const FragmentId& to, double weight) {
    if (!(to == from.id)) add_edge_with_reverse(edges, from.id, to, weight, w.reverse);
  }
  void link_listed(const Fragment& from, const FragmentId& t, double weight, bool record_import) {
    if (t == from.id) return;
    add_edge_with_reverse(edges, from.id, t, weight, w.reverse);
    if (record_import) state.import_linked_files[SV(from.path())].insert(SV(*t.path));
  }
  // Links every listed fragment (the first kMaxNameFragments of a longer
  // list); records the targets as imported when asked.
  void link_all(const Fragment& from, const IdList* targets, double weight, bool record_import) {
    if (!targets) return;
    for (const FragmentId& t : importable_members(*targets)) link_listed(from, t, weight, record_import);
  }
  void link_all(const Fragment& from, const IdRefs* targets, double weight, bool record_import) {
    if (!targets) return;
    for (const FragmentId* t : std::span(*targets).first(std::min(targets->size(), kMaxNameFragments)))
      link_listed(from, *t, weight, record_import);
  }
  void link_name(const Fragment& from, SV lower_name, bool import_relation, double weight) {
    link_jvm_type_name(edges, state, from, lower_name, import_relation, weight, w.reverse, type_fragments,
                       type_files);
  }
};

// The key of a pair of texts (a class label and a member label; a path and a
// member label).
std::string pair_key(SV first, SV second) {
  std::string key(first);
  key += '\0';
  key += second;
  return key;
}

// The class-like fragments of each file, for the enclosing-type search.
struct TypeFragment {
  uint32_t start;
  size_t order;  // position among the JVM fragments
  size_t indent;
  const Fragment* fragment;
};

bool is_type_kind(FragmentKind k) {
  return k == FragmentKind::Class || k == FragmentKind::Struct || k == FragmentKind::Interface;
}

void index_declarations(Build& b) {
  const size_t n = b.jvm.size();
  b.packages.resize(n);
  b.package_position.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const Fragment& f = *b.jvm[i];
    if (const std::optional<std::string> package = jvm_package_name(fragment_text(f), f.path())) {
      b.packages[i] = keep_text(b.arena, *package);
      b.state.file_packages.try_emplace(SV(f.path()), *b.packages[i]);
    }
  }

  // Class-like fragments by file, sorted by start line then list order, with
  // their indentation.
  auto& file_types = arena_table<std::pmr::unordered_map<SV, std::pmr::vector<TypeFragment>>>(b.arena);
  for (size_t i = 0; i < n; ++i) {
    const Fragment& f = *b.jvm[i];
    if (is_type_kind(f.kind))
      file_types[SV(f.path())].push_back({f.start_line(), i, first_code_line_indent(fragment_text(f)), &f});
  }
  for (auto& [path, list] : file_types)
    std::sort(list.begin(), list.end(), [](const TypeFragment& a, const TypeFragment& c) {
      return a.start != c.start ? a.start < c.start : a.order < c.order;
    });
  // The enclosing type of a member: the latest-starting (then latest-listed)
  // class-like fragment of its file that starts before it and is less
  // indented than it.
  auto enclosing_type = [&](const Fragment& member) -> const Fragment* {
    const size_t d = first_code_line_indent(fragment_text(member));
    if (d == 0) return nullptr;
    auto it = file_types.find(SV(member.path()));
    if (it == file_types.end()) return nullptr;
    const std::pmr::vector<TypeFragment>& list = it->second;
    auto end = std::partition_point(list.begin(), list.end(),
                                    [&](const TypeFragment& t) { return t.start < member.start_line(); });
    for (auto r = end; r != list.begin();) {
      --r;
      if (r->indent < d) return r->fragment;
    }
    return nullptr;
  };

  for (size_t i = 0; i < n; ++i) {
    const Fragment& f = *b.jvm[i];
    const SV text = fragment_text(f);
    if (b.packages[i]) {
      IdRefs& members = b.package_fragments[*b.packages[i]];
      b.package_position[i] = members.size();
      members.push_back(&f.id);
    }
    const SV* file_package = nullptr;
    if (auto p = b.state.file_packages.find(SV(f.path())); p != b.state.file_packages.end()) file_package = &p->second;
    for (const std::string& name : jvm_declared_type_names(text, f.path())) {
      std::string key = to_lower(name);
      b.entry(b.type_files, key).insert(SV(f.path()));
      add_pruned_name(b.type_fragments, key, f.id);
      if (file_package)
        add_pruned_name(b.qualified_type_fragments, to_lower(std::string(*file_package) + "." + name), f.id);
    }
    if ((f.kind == FragmentKind::Function || f.kind == FragmentKind::Property) && f.label) {
      const std::string& label = *f.label;
      if (label.size() > 2) {
        std::string key = to_lower(label);
        b.entry(b.member_files, key).insert(SV(f.path()));
        add_pruned_name(b.file_member_fragments, pair_key(f.path(), key), f.id);
        add_pruned_name(b.member_fragments, std::move(key), f.id);
      } else if (!is_kotlin_path(f.path())) {
        const Fragment* owner = enclosing_type(f);
        if (owner && owner->label) add_pruned_name(b.short_member_fragments, pair_key(*owner->label, label), f.id);
      }
    }
  }
  for (auto* index : {&b.type_fragments, &b.qualified_type_fragments, &b.member_fragments, &b.file_member_fragments,
                      &b.short_member_fragments})
    drop_crowded_names(*index);
}

// Imports, supertypes, type references, annotations and the package of one
// fragment.
void link_declarations(Build& b, size_t i) {
  const Fragment& f = *b.jvm[i];
  const SV text = fragment_text(f);
  const SV p = f.path();

  if (is_scala_path(p)) {
    for (const ScalaImport& clause : scala_imports(text)) {
      for (const std::string& s : clause.selectors) {
        if (!clause.base.empty()) {
          if (const IdList* qualified = find_in(b.qualified_type_fragments, to_lower(clause.base + "." + s))) {
            b.link_all(f, qualified, b.w.import_w, true);
            continue;
          }
        }
        b.link_name(f, to_lower(s), true, b.w.import_w);
      }
      if (clause.wildcard && !clause.base.empty()) {
        b.keep_in(b.state.file_imports[p], clause.base);
        b.link_all(f, find_in(b.package_fragments, clause.base), b.w.import_w, false);
        const SV last = last_segment(clause.base);
        if (starts_with_upper(last)) b.link_name(f, to_lower(last), true, b.w.import_w);
      }
    }
  } else {
    for (const std::string& import : jvm_import_names(text, p)) {
      if (import.size() > 1 && import.ends_with(".*")) {
        const SV package = SV(import).substr(0, import.size() - 2);
        b.link_all(f, find_in(b.package_fragments, package), b.w.import_w, false);
        b.keep_in(b.state.file_imports[p], package);
        continue;
      }
      const std::string lower = to_lower(import);
      if (const IdList* qualified = find_in(b.qualified_type_fragments, lower))
        b.link_all(f, qualified, b.w.import_w, true);
      else
        b.link_name(f, last_segment(lower), true, b.w.import_w);
    }
  }

  std::unordered_set<std::string> supertypes;
  auto capitalised_in = [&](const Regex& list_pattern) {
    list_pattern.for_each(text, [&](const RegexMatch& m) {
      const SV list = m.group(text, 1);
      kJvmCapitalizedWordPattern->for_each(list, [&](const RegexMatch& w) {
        supertypes.emplace(w.group(list, 1));
        return true;
      });
      return true;
    });
  };
  if (is_kotlin_path(p)) {
    capitalised_in(*kKotlinSupertypePattern);
  } else if (is_java_path(p)) {
    capitalised_in(*kJvmExtendsImplementsPattern);
  } else if (std::optional<ScalaFileFacts> facts = scala_file_facts(text)) {
    supertypes = std::move(facts->supertypes);
  } else {
    supertypes = capture_group1_set(kJvmExtendsWithPattern, text);
  }
  for (const std::string& s : supertypes) {
    const std::string key = to_lower(s);
    if (auto files = b.type_files.find(key); files != b.type_files.end() && files->second.size() > kJvmMaxDeclaringFiles)
      continue;
    auto targets = b.type_fragments.find(key);
    if (targets == b.type_fragments.end()) continue;
    for (const FragmentId& t : targets->second) {
      if (t == f.id) continue;
      add_edge_with_reverse(b.edges, f.id, t, b.w.inheritance, b.w.reverse);
      const SV tp = *t.path;
      if (tp != p) {
        b.state.inheritance_pairs.insert({p, tp});
        b.state.inheritance_pairs.insert({tp, p});
      }
    }
  }

  const auto& builtin = jvm_builtin_type_names();
  for (const std::string& name : jvm_capitalized_words(text))
    if (!builtin.contains(name)) b.link_name(f, to_lower(name), false, b.w.type);

  for (const std::string& a : capture_group1_set(kJvmAnnotationPattern, text)) b.link_name(f, to_lower(a), false, b.w.annotation);

  if (b.packages[i]) {
    const IdRefs& members = b.package_fragments.at(*b.packages[i]);
    for_each_group_neighbour(members.size(), b.package_position[i],
                             [&](size_t j) { b.link(f, *members[j], b.w.same_package); });
  }
}

// Dot accesses, unqualified Java calls and short qualified members of one
// Java or Scala fragment.
void link_members(Build& b, const Fragment& f) {
  const SV text = fragment_text(f);
  const SV p = f.path();
  const std::optional<std::string> own = f.label ? std::optional<std::string>(to_lower(*f.label)) : std::nullopt;

  for (const std::string& m : capture_group1_set(kJvmMemberAccessPattern, text)) {
    const std::string key = to_lower(m);
    if (own && *own == key) continue;
    auto files = b.member_files.find(key);
    if (files == b.member_files.end() || files->second.size() > kJvmMaxDeclaringFiles) continue;
    for (const FragmentId& t : b.member_fragments.at(key)) {
      const SV tp = *t.path;
      if (tp != p && jvm_files_linked(b.state, p, tp)) add_edge_with_reverse(b.edges, f.id, t, b.w.member, b.w.reverse);
    }
  }

  // Calls are read from the code alone (comments and literals blanked), and
  // only in files whose name ends in ".java" exactly.
  if (p.ends_with(".java")) {
    if (std::optional<SharedStr> code = code_only_text(p, text); code && *code) {
      const SV call_text = **code;
      std::unordered_set<std::string> called;
      kJvmCallPattern->for_each(call_text, [&](const RegexMatch& m) {
        called.insert(to_lower(m.group(call_text, 1)));
        return true;
      });
      for (const std::string& c : called) {
        if (own && *own == c) continue;
        auto targets = b.file_member_fragments.find(pair_key(p, c));
        if (targets == b.file_member_fragments.end()) continue;
        for (const FragmentId& t : targets->second) {
          if (t.start_line <= f.start_line() && t.end_line >= f.end_line()) continue;
          add_edge_with_reverse(b.edges, f.id, t, b.w.member, b.w.reverse);
        }
      }
    }
  }

  std::unordered_set<std::string> qualified;
  kJvmQualifiedReferencePattern->for_each(text, [&](const RegexMatch& m) {
    qualified.insert(pair_key(m.group(text, 1), m.group(text, 2)));
    return true;
  });
  for (const std::string& key : qualified) {
    auto targets = b.short_member_fragments.find(key);
    if (targets == b.short_member_fragments.end()) continue;
    for (const FragmentId& t : targets->second) {
      const SV tp = *t.path;
      if (tp != p && jvm_files_linked(b.state, p, tp)) add_edge_with_reverse(b.edges, f.id, t, b.w.member, b.w.reverse);
    }
  }
}

}  // namespace

EdgeMap JVMEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  Build b;
  b.jvm = fragments_where(fragments, [](std::string_view path) { return is_jvm_path(path); });
  if (b.jvm.empty()) return {};
  std::shared_ptr<SourceStore> store = current_source_store();
  b.w = read_weights();
  index_declarations(b);

  FragmentPoller poller;
  size_t step = 0;
  for (size_t i = 0; i < b.jvm.size(); ++i, ++step) {
    if (poller.should_stop_at(step, b.edges)) return std::move(b.edges);
    link_declarations(b, i);
  }

  KotlinCallSitesFactory make_sites = kotlin_call_sites_;
  if (!make_sites && root) {
    const std::string root_text(*root);
    make_sites = [root_text, store] { return make_kotlin_call_sites(root_text, store); };
  }
  if (!link_kotlin_call_sites(b.jvm, root, make_sites, b.w.member, b.w.reverse, b.edges, poller, step))
    return std::move(b.edges);

  for (const Fragment* f : b.jvm) {
    if (is_kotlin_path(f->path())) continue;
    if (poller.should_stop_at(step++, b.edges)) return std::move(b.edges);
    link_members(b, *f);
  }
  return std::move(b.edges);
}

std::vector<std::string> JVMEdgeBuilder::related_files(std::span<const std::string> changed,
                                                       std::span<const std::string> candidates, RepoRoot root,
                                                       const FileTextIndex* texts) const {
  RelatedFilesStop stop;
  const RelatedPaths paths(root, texts);
  std::vector<RelatedPath> frontier;
  for (const std::string& c : changed) {
    if (stop.should_stop()) return {};
    if (is_jvm_path(c)) frontier.push_back(paths.make(c));
  }
  if (frontier.empty()) return {};
  const std::optional<ArenaTextSet> changed_set = rel_set(paths, changed, stop);
  if (!changed_set) return {};
  std::vector<RelatedPath> jvm_candidates;
  for (const std::string& c : candidates) {
    if (stop.should_stop()) return {};
    if (!is_jvm_path(c)) continue;
    RelatedPath rp = paths.make(c);
    if (!changed_set->count(rp.rel)) jvm_candidates.push_back(std::move(rp));
  }

  // The candidates' names and the sets of names and found files live in one
  // arena for the call, never destroyed: a change of a million files stopped
  // with them full frees a few large blocks, not several per file.
  Arena arena;
  using Names = std::pmr::unordered_set<SV>;
  // `names` added to `set`, each copied into the arena when new.
  const auto add_names = [&arena](Names& set, const std::unordered_set<std::string>& names) {
    for (const std::string& n : names)
      if (!set.count(n)) set.insert(keep_text(arena, n));
  };
  // A new set of `names` in the arena.
  const auto names_in_arena = [&](const std::unordered_set<std::string>& names) -> const Names* {
    Names& set = arena_table<Names>(arena);
    add_names(set, names);
    return &set;
  };
  // Each candidate is read once; its names serve both passes.
  struct CandidateNames {
    bool read = false;
    bool readable = false;
    const Names* declared = nullptr;
    const Names* words = nullptr;
    const Names* import_tails = nullptr;  // read only when needed
  };
  std::vector<CandidateNames> candidate_names(jvm_candidates.size());

  Names& found = arena_table<Names>(arena);  // relative forms
  std::vector<std::string> result;
  for (int pass = 0; pass < 2 && !frontier.empty(); ++pass) {
    Names& mentioned = arena_table<Names>(arena);
    Names& declared = arena_table<Names>(arena);
    for (const RelatedPath& f : frontier) {
      if (stop.should_stop()) return {};
      const std::optional<std::string> text = paths.text(f);
      if (!text) continue;
      add_names(mentioned, jvm_capitalized_words(*text));
      add_names(declared, jvm_declared_type_names(*text, *f.given));
    }
    auto any_in = [](const Names* names, const Names& set) {
      if (!names) return false;
      for (SV n : *names)
        if (set.count(n)) return true;
      return false;
    };
    std::vector<RelatedPath> hits;
    for (size_t k = 0; k < jvm_candidates.size(); ++k) {
      if (stop.should_stop()) return {};
      const RelatedPath& c = jvm_candidates[k];
      if (found.count(c.rel)) continue;
      CandidateNames& names = candidate_names[k];
      std::optional<std::string> text;
      if (!names.read) {
        names.read = true;
        text = paths.text(c);
        names.readable = text.has_value();
        if (text) {
          names.declared = names_in_arena(jvm_declared_type_names(*text, *c.given));
          names.words = names_in_arena(jvm_capitalized_words(*text));
        }
      }
      if (!names.readable) continue;
      bool hit = any_in(names.declared, mentioned) || any_in(names.words, declared);
      if (!hit) {
        // Import names are read only when the names miss, and then kept: a
        // candidate still unfound in the second pass was read in the first.
        if (!names.import_tails) {
          Names& tails = arena_table<Names>(arena);
          if (!text) text = paths.text(c);
          if (text)
            for (const std::string& import : jvm_import_names(*text, *c.given))
              if (const SV tail = last_segment(import); !tails.count(tail)) tails.insert(keep_text(arena, tail));
          names.import_tails = &tails;
        }
        hit = any_in(names.import_tails, declared);
      }
      if (hit) hits.push_back(c);
    }
    for (const RelatedPath& h : hits) {
      if (stop.should_stop()) return {};
      if (!found.count(h.rel)) {
        found.insert(keep_text(arena, h.rel));
        result.push_back(*h.given);
      }
    }
    frontier = std::move(hits);
  }
  if (stop.stopped() || !sort_paths_by_components(result, stop)) return {};
  return result;
}

std::unique_ptr<EdgeBuilder> make_jvm_edge_builder() { return std::make_unique<JVMEdgeBuilder>(); }

}  // namespace quorvel
