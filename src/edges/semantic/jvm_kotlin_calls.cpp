/*
 * Links Kotlin fragments to the declarations they call, keeping a candidate only when the binding
 * layer grades it as Binds. link_kotlin_call_sites first indexes labelled declarations by name,
 * then walks the Kotlin fragments, picks the calls on their lines and has each same-named
 * candidate graded. The services behind KotlinCallSites are asked for file facts, then for the
 * declaration's target, then for the grade, which needs that target. Facts and targets are
 * remembered during the call, so repeated names cost little.
 */
#include "edges/semantic/jvm_kotlin_calls.h"

#include <algorithm>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "edges/helpers_fanout.h"
#include "edges/semantic/jvm_facts.h"
#include "edges/semantic/jvm_kotlin_calls_internal.h"
#include "facts/jvm/jvm_sources.h"
#include "kotlin_bindings/kotlin_calls.h"
#include "types/arena_texts.h"
#include "util/paths.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// The fragment kinds that declare a callable name: every kind up to
// Definition except Variable.
bool is_declaring_kind(FragmentKind kind) {
  // Relies on the order of the enumerators: a new kind placed before Definition counts as
  // declaring unless it is excluded here.
  return kind <= FragmentKind::Definition && kind != FragmentKind::Variable;
}

struct CallRecord {
  uint32_t line;
  SV name;  // points into the facts, which the per-file cache keeps alive
};

// The facts pointer travels with the calls because their names view the text it points to; moving
// a FileCalls leaves those views valid.
struct FileCalls {
  KotlinFactsPtr facts;
  std::vector<CallRecord> calls;  // sorted by line
};

}  // namespace

namespace {

// Answers all three questions from one facts cache, which lives as long as this object.
class BindingCallSites final : public KotlinCallSites {
 public:
  BindingCallSites(std::string root, std::shared_ptr<SourceStore> store) : cache_(std::move(root), std::move(store)) {}
  std::optional<KotlinFactsPtr> file_facts(const std::string& path) override { return kotlin_file_facts(cache_, path); }
  std::optional<KotlinTarget> declaration_at_line(const std::string& path, std::string_view name,
                                                  uint32_t line) override {
    return kotlin_declaration_at_line(cache_, path, name, line);
  }
  BindingGrade call_site_grade(const std::string& caller_path, uint32_t start, uint32_t end,
                      const KotlinTarget& target) override {
    return kotlin_call_site_match(cache_, caller_path, start, end, target).grade;
  }

 private:
  KotlinFactsCache cache_;
};

}  // namespace

// The root is copied, so the caller's view need not outlive the result.
std::unique_ptr<KotlinCallSites> make_kotlin_call_sites(std::string_view root, std::shared_ptr<SourceStore> store) {
  return std::make_unique<BindingCallSites>(std::string(root), std::move(store));
}

// With root /repo, /repo/src/A.kt becomes src/A.kt. A path not below the root comes back
// unchanged, backslashes included.
std::string jvm_relative_path(std::string_view root, std::string_view path) {
  std::optional<std::string> rest = path_below_root(root, path, LeadingDot::Kept);
  if (!rest) return std::string(path);
  std::replace(rest->begin(), rest->end(), '\\', '/');
  return std::move(*rest);
}

// Returns false only when the poller stops the walk; having nothing to link, no root or no
// services counts as finished. The step counter belongs to the caller and runs on across calls.
bool link_kotlin_call_sites(std::span<const Fragment* const> jvm_fragments, RepoRoot root,
                            const KotlinCallSitesFactory& make_sites, double weight, double reverse_factor,
                            EdgeMap& edges, FragmentPoller& poller, size_t& step) {
  // The declarations by name live in an arena for the call (names view the
  // fragments' labels): a build stopped on a huge change frees a few large
  // blocks, not several per name.
  Arena arena;
  auto& declarations = arena_table<std::pmr::unordered_map<SV, std::pmr::vector<const Fragment*>>>(arena);
  std::vector<const Fragment*> kotlin;
  for (const Fragment* f : jvm_fragments) {
    if (!is_kotlin_path(f->path())) continue;
    // Every Kotlin fragment can be a caller, labelled or not; only labelled ones of a declaring
    // kind become candidates.
    kotlin.push_back(f);
    if (f->label && is_declaring_kind(f->kind)) declarations[SV(*f->label)].push_back(f);
  }
  // Leaves before make_sites, so the services are not created when no edge could come of them.
  if (!root || declarations.empty()) return true;
  // A name declared in more than 8 files, or by more than kMaxNameFragments
  // fragments, is not graded: its candidates are emptied once here rather
  // than counted at every call.
  const auto id_of = [](const Fragment* c) -> const FragmentId& { return c->id; };
  for (auto& [name, candidates] : declarations) {
    // Eight fragments cannot lie in more than 8 files, so short lists skip the counting.
    if (candidates.size() <= kJvmMaxDeclaringFiles) continue;
    std::unordered_set<SV> files;
    for (const Fragment* c : candidates) files.insert(SV(c->path()));
    // Nine overloads in one file count as one file, so only the fragment limit can drop them. The
    // list is emptied, not erased, because erasing would break the running loop.
    if (files.size() > kJvmMaxDeclaringFiles || too_many_fragments(candidates, id_of)) candidates.clear();
  }
  std::unique_ptr<KotlinCallSites> sites = make_sites ? make_sites() : nullptr;
  if (!sites) return true;

  std::unordered_map<std::string, std::optional<FileCalls>> files;
  // A file without facts is stored as an empty entry and not asked for again. The returned pointer
  // stays good while other files are added, since unordered_map does not move its elements.
  auto calls_of = [&](const std::string& rel) -> const FileCalls* {
    auto [it, fresh] = files.try_emplace(rel);
    if (fresh) {
      if (std::optional<KotlinFactsPtr> facts = sites->file_facts(rel); facts && *facts) {
        FileCalls fc{*facts, {}};
        for (const KotlinReference& r : fc.facts->references)
          if (r.kind == KotlinReferenceKind::Call) fc.calls.push_back({r.line, SV(r.name)});
        std::stable_sort(fc.calls.begin(), fc.calls.end(),
                         [](const CallRecord& a, const CallRecord& b) { return a.line < b.line; });
        it->second = std::move(fc);
      }
    }
    return it->second ? &*it->second : nullptr;
  };
  // The fragment id is enough as a key: a candidate is listed only under its own label, so the
  // name asked for with it never varies.
  std::unordered_map<FragmentId, std::optional<KotlinTarget>, FragmentIdHash> declaration_memo;

  for (const Fragment* f : kotlin) {
    if (poller.should_stop_at(step++, edges)) return false;
    const uint32_t s = f->start_line(), e = f->end_line();
    const std::string rel = jvm_relative_path(*root, f->path());
    const FileCalls* file = calls_of(rel);
    if (!file) continue;
    auto first = std::partition_point(file->calls.begin(), file->calls.end(),
                                      [&](const CallRecord& c) { return c.line < s; });
    std::vector<SV> names;
    for (auto it = first; it != file->calls.end() && it->line <= e; ++it) names.push_back(it->name);
    if (names.empty()) continue;
    // Sorting brings equal names together so that unique drops them all; a name called five times
    // is graded once per candidate.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    for (SV n : names) {
      auto found = declarations.find(n);
      if (found == declarations.end()) continue;
      for (const Fragment* c : found->second) {
        if (c->id == f->id) continue;
        if (c->path() == f->path() && c->start_line() <= s && c->end_line() >= e) continue;
        auto [memo, fresh] = declaration_memo.try_emplace(c->id);
        if (fresh) memo->second = sites->declaration_at_line(jvm_relative_path(*root, c->path()), n, c->start_line());
        // A failed lookup is remembered too, so later callers pass over this candidate without
        // asking again.
        if (!memo->second) continue;
        // The grade covers the caller's whole line range, not a single call, so a pair gets its
        // edge once per name.
        if (sites->call_site_grade(rel, s, e, *memo->second) == BindingGrade::Binds)
          add_edge_with_reverse(edges, f->id, c->id, weight, reverse_factor);
      }
    }
  }
  return true;
}

}  // namespace quorvel
