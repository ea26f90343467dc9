// Cargo manifest edges and related files.
#include "edges/semantic/cargo_edges.h"

#include <fnmatch.h>

#include <algorithm>
#include <memory_resource>
#include <unordered_map>
#include <unordered_set>

#include "edges/helpers_fanout.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/cargo_edges_internal.h"
#include "edges/semantic/rust_lang.h"
#include "edges/weights.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// A table header line: `[name]` or `[[name]]`, an optional comment after it.
const LazyRegex kTableHeader(R"re((?m)^[ \t]*(\[\[?)[ \t]*([^\[\]\r\n]+?)[ \t]*\]\]?[ \t]*(?:#[^\r\n]*)?\r?$)re");
const LazyRegex kPathKey(R"re((?m)^[ \t]*path[ \t]*=[ \t]*["']([^"'\r\n]{1,300})["'])re");
// The members key; its array runs to the first "]" after it.
const LazyRegex kMembersKey(R"re((?m)^[ \t]*members[ \t]*=[ \t]*\[)re");
const LazyRegex kQuoted(R"re(["']([^"'\r\n]{1,300})["'])re");
// The path key of an inline table, before any brace: a scan ends at the next
// "{" or "}", so lines of unclosed `x = {` stay linear.
const LazyRegex kInlinePathDep(
    R"re((?m)^\s*(\w[\w-]{0,100})\s*=\s*\{[^{}]*?path\s*=\s*["']([^"'\r\n]{1,300})["'])re");
const LazyRegex kDependencyTable(R"re(^(?:.*\.)?(?:dependencies|dev-dependencies|build-dependencies)\.([\w-]{1,101})$)re");

struct Table {
  std::string name;  // "" for the text before the first header
  bool array;        // [[name]]
  size_t at;         // offset of the header
  SV body;           // the text after the header line, up to the next header
};

std::vector<Table> toml_tables(SV text) {
  std::vector<Table> tables;
  size_t body_start = 0;
  tables.push_back({"", false, 0, {}});
  kTableHeader->for_each(text, [&](const RegexMatch& m) {
    tables.back().body = text.substr(body_start, m.start() - body_start);
    tables.push_back({std::string(m.group(text, 2)), m.group(text, 1) == "[[", m.start(), {}});
    body_start = m.end();
    return true;
  });
  tables.back().body = text.substr(std::min(body_start, text.size()));
  return tables;
}

std::optional<std::string> path_key(SV body) {
  auto m = kPathKey->find(body);
  if (!m) return std::nullopt;
  return std::string(m->group(body, 1));
}

// The manifest's path without its file name: "" at the top of a relative
// path, "/" for a manifest directly under the file-system root.
std::string manifest_directory(SV path) {
  const size_t slash = path.rfind('/');
  if (slash == SV::npos) return std::string();
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

bool has_glob(SV s) { return s.find_first_of("*?[") != SV::npos; }

// Whether the directory matches a member glob (already joined under the
// manifest's directory), component by component.
bool glob_matches(const std::string& pattern, const std::string& directory) {
  return ::fnmatch(pattern.c_str(), directory.c_str(), FNM_PATHNAME) == 0;
}

// The manifest paths a manifest at `rel` names: its entry points, the
// manifests of its path dependencies and of its literal members; member globs
// (joined) go to `globs`.
struct Named {
  std::vector<std::string> entry_points;
  std::vector<std::string> dependency_dirs;
  std::vector<std::string> member_dirs;
  std::vector<std::string> member_globs;
};

Named named_by(SV manifest_rel, SV text) {
  const std::string dir = manifest_directory(manifest_rel);
  Named n;
  for (const std::string& e : cargo_entry_points(text))
    if (auto j = cargo_join(dir, e)) n.entry_points.push_back(std::move(*j));
  for (const auto& [name, p] : cargo_path_dependencies(text))
    if (auto j = cargo_join(dir, p)) n.dependency_dirs.push_back(std::move(*j));
  for (const std::string& m : cargo_workspace_members(text)) {
    auto j = cargo_join(dir, m);
    if (!j) continue;
    (has_glob(m) ? n.member_globs : n.member_dirs).push_back(std::move(*j));
  }
  return n;
}

std::string manifest_in(const std::string& dir) {
  if (dir.empty()) return "Cargo.toml";
  return dir.ends_with('/') ? dir + "Cargo.toml" : dir + "/Cargo.toml";
}

}  // namespace

bool is_cargo_manifest(std::string_view path) {
  const std::vector<SV> parts = path_components(path);
  if (parts.empty() || parts.back() == "/" || parts.back() == "." || parts.back() == "..") return false;
  return to_lower(parts.back()) == "cargo.toml";
}

std::vector<std::string> cargo_entry_points(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> lib;
  for (const Table& t : toml_tables(text)) {
    if (t.name == "bin" && t.array) {
      if (auto p = path_key(t.body)) out.push_back(std::move(*p));
    } else if (t.name == "lib" && !t.array && !lib) {
      lib = path_key(t.body);
      if (!lib) lib = std::string();  // the first [lib] decides, with or without a path
    }
  }
  if (lib && !lib->empty()) out.push_back(*lib);
  for (const char* fallback : {"src/lib.rs", "src/main.rs"})
    if (std::find(out.begin(), out.end(), fallback) == out.end()) out.emplace_back(fallback);
  return out;
}

std::vector<std::pair<std::string, std::string>> cargo_path_dependencies(std::string_view text) {
  std::vector<std::pair<size_t, std::pair<std::string, std::string>>> found;
  kInlinePathDep->for_each(text, [&](const RegexMatch& m) {
    found.push_back({m.start(), {std::string(m.group(text, 1)), std::string(m.group(text, 2))}});
    return true;
  });
  for (const Table& t : toml_tables(text)) {
    if (t.array) continue;
    auto m = kDependencyTable->find(t.name);
    if (!m) continue;
    if (auto p = path_key(t.body)) found.push_back({t.at, {std::string(m->group(t.name, 1)), std::move(*p)}});
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [at, dep] : found) out.push_back(std::move(dep));
  return out;
}

std::vector<std::string> cargo_workspace_members(std::string_view text) {
  for (const Table& t : toml_tables(text)) {
    if (t.name != "workspace" || t.array) continue;
    // The first key decides: when no "]" follows it, none follows a later one.
    auto m = kMembersKey->find(t.body);
    const size_t close = m ? t.body.find(']', m->end()) : SV::npos;
    if (close == SV::npos) return {};
    return collect_capture_group1(*kQuoted, t.body.substr(m->end(), close - m->end()));
  }
  return {};
}

std::optional<std::string> cargo_join(std::string_view directory, std::string_view relative) {
  if (relative.starts_with('/')) return std::string(relative);
  std::optional<std::string> joined = normalize_module_path_strict(std::string(directory) + "/" + std::string(relative));
  if (!joined) return std::nullopt;
  // Fragments reach the builder with root-joined paths: such a directory
  // keeps its leading "/", or no joined path would match a fragment's.
  if (directory.starts_with('/')) joined->insert(0, 1, '/');
  return joined;
}

EdgeMap CargoEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  const std::vector<const Fragment*> manifests = fragments_where(fragments, is_cargo_manifest);
  EdgeMap edges;
  if (manifests.empty()) return edges;

  const double w_entry = edge_type_weight("cargo_entry_point").weight;
  const double w_dep = edge_type_weight("cargo_path_dep").weight;
  const double w_member = edge_type_weight("cargo_workspace").weight;
  const double reverse = edge_type_weight("cargo_workspace").reverse_factor;

  const ReferenceIndex index = build_file_name_index(fragments, root);
  std::unordered_map<std::string, std::vector<FragmentId>> by_directory;
  for (const Fragment* f : manifests)
    by_directory[manifest_directory(normalized_path(f->path(), LeadingDot::Kept))].push_back(f->id);
  // The Rust files' table lives in an arena: a build stopped with it full
  // frees a few large blocks, not one or two per file. Its ids are the
  // fragments'.
  Arena arena;
  auto& rust_reps = arena_table<std::pmr::unordered_map<std::string_view, const FragmentId*>>(arena);
  for (const auto& [path, id] : representative_fragment_by_path_refs(fragments_where(fragments, is_rust_path))) {
    const std::string normal = normalized_path(path, LeadingDot::Kept);
    if (!rust_reps.count(normal)) rust_reps.emplace(keep_text(arena, normal), &id);
  }

  FragmentPoller poller;
  size_t position = 0;
  for (const Fragment* f : manifests) {
    if (poller.should_stop_at(position++, edges)) return edges;
    auto link = [&](const FragmentId& target, double weight) {
      if (!(target == f->id)) add_edge_with_reverse(edges, f->id, target, weight, reverse);
    };
    auto link_directory = [&](const std::string& dir, double weight) {
      auto it = by_directory.find(dir);
      if (it != by_directory.end())
        for (const FragmentId& t : importable_members(it->second)) link(t, weight);
    };
    const SV text = f->content ? SV(*f->content) : SV();
    const Named named = named_by(normalized_path(f->path(), LeadingDot::Kept), text);
    for (const std::string& e : named.entry_points)
      if (auto it = rust_reps.find(e); it != rust_reps.end()) link(*it->second, w_entry);
    for (const std::string& d : named.dependency_dirs) link_directory(d, w_dep);
    for (const std::string& d : named.member_dirs) link_directory(d, w_member);
    for (const std::string& g : named.member_globs)
      for (const auto& [dir, ids] : by_directory)
        if (glob_matches(g, dir)) link_directory(dir, w_member);
    for (const std::string& m : cargo_workspace_members(text))
      link_reference(f->id, m + "/Cargo.toml", index, edges, w_member, reverse);
  }
  return edges;
}

std::vector<std::string> CargoEdgeBuilder::related_files(std::span<const std::string> changed,
                                                         std::span<const std::string> candidates, RepoRoot root,
                                                         const FileTextIndex* texts) const {
  RelatedFilesStop stop;
  const RelatedPaths paths(root, texts);
  // The paths looked for and taken, and their texts, live in an arena: a
  // change of a million files stopped with them full frees a few large
  // blocks, not one per path.
  Arena arena;
  auto& wanted = arena_table<TextSet>(arena);
  std::vector<std::string> globs;
  bool any_manifest = false;
  for (const std::string& c : changed) {
    if (stop.should_stop()) return {};
    if (!is_cargo_manifest(c)) continue;
    any_manifest = true;
    const RelatedPath p = paths.make(c);
    const std::optional<std::string> text = paths.text(p);
    if (!text) continue;
    Named named = named_by(p.rel, *text);
    for (const std::string& e : named.entry_points) keep_in(arena, wanted, e);
    for (const std::string& d : named.dependency_dirs) keep_in(arena, wanted, manifest_in(d));
    for (const std::string& d : named.member_dirs) keep_in(arena, wanted, manifest_in(d));
    globs.insert(globs.end(), named.member_globs.begin(), named.member_globs.end());
  }
  if (!any_manifest) return {};
  auto& changed_set = arena_table<TextSet>(arena);
  if (!keep_paths_unless_stopped(arena, changed_set, changed, [&](const std::string& c) { return paths.rel(c); }, stop))
    return {};
  auto& taken = arena_table<TextSet>(arena);
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    if (stop.should_stop()) return {};
    const std::string rel = paths.rel(c);
    if (changed_set.count(rel) || taken.count(rel)) continue;
    bool hit = wanted.count(rel) > 0;
    if (!hit && is_cargo_manifest(rel)) {
      // The globs of every changed manifest.
      const std::string dir = manifest_directory(rel);
      hit = std::any_of(globs.begin(), globs.end(),
                        [&](const std::string& g) { return stop.should_stop() || glob_matches(g, dir); });
    }
    if (hit) {
      taken.insert(keep_text(arena, rel));
      out.push_back(c);
    }
  }
  if (stop.stopped()) return {};
  return out;
}

std::unique_ptr<EdgeBuilder> make_cargo_edge_builder() { return std::make_unique<CargoEdgeBuilder>(); }

}  // namespace quorvel
