// Terraform edges and related files.
#include "edges/semantic/terraform.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <unordered_map>

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/terraform_internal.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

using SV = std::string_view;
using Index = std::unordered_map<std::string, std::vector<FragmentId>>;

// A block's labels and a quoted source stand on their line.
const LazyRegex kTerraformVariableBlock(R"re((?m)^variable[^\S\n]+"([^"\r\n]+)")re");
const LazyRegex kTerraformResourceBlock(R"re((?m)^resource[^\S\n]+"([^"\r\n]+)"[^\S\n]+"([^"\r\n]+)")re");
const LazyRegex kTerraformDataBlock(R"re((?m)^data[^\S\n]+"([^"\r\n]+)"[^\S\n]+"([^"\r\n]+)")re");
const LazyRegex kTerraformModuleBlock(R"re((?m)^module[^\S\n]+"([^"\r\n]+)")re");
const LazyRegex kTerraformLocalsBlock(R"re((?m)^locals\s*\{)re");
const LazyRegex kTerraformLocalAssignment(R"re((?m)^\s+(\w+)\s*=)re");
const LazyRegex kTerraformModuleSource(R"re((?m)^\s*source\s*=\s*"([^"\r\n]+)")re");
const LazyRegex kTerraformVarRef(R"re(var\.(\w+))re");
const LazyRegex kTerraformLocalRef(R"re(local\.(\w+))re");
const LazyRegex kTerraformDataRef(R"re(data\.(\w+)\.(\w+))re");
const LazyRegex kTerraformModuleRef(R"re(module\.(\w+))re");
const LazyRegex kTerraformResourceRef(R"re((?m)(\w+)\.(\w+)\.(\w+))re");

constexpr double kReferenceWeight = 0.6;
constexpr double kModuleSourceWeight = 0.48;
constexpr double kReverseFactor = 0.4;

const std::unordered_set<SV>& reference_prefixes() {
  static const std::unordered_set<SV> words = word_set("var local data module path terraform each self count");
  return words;
}

const std::unordered_set<SV>& common_attribute_names() {
  static const std::unordered_set<SV> words =
      word_set("name region tags environment env description enabled type value default count id arn vpc_id "
               "subnet_id key project owner stage");
  return words;
}

// Calls f(group 1, group 2) for every match (group 2 empty for one-group
// patterns).
template <class F>
void each_match(const LazyRegex& pattern, SV text, F&& f) {
  pattern->for_each(text, [&](const RegexMatch& m) {
    f(m.group(text, 1), m.group(text, 2));
    return true;
  });
}

std::string dotted(SV a, SV b) {
  std::string out(a);
  out += '.';
  out.append(b);
  return out;
}

// A local module source: "./..." (two bytes at least) or "../..." (three).
bool is_local_source(SV s) { return (s.size() >= 2 && s.starts_with("./")) || (s.size() >= 3 && s.starts_with("../")); }

std::vector<std::string> local_sources(SV text) {
  std::vector<std::string> out;
  each_match(kTerraformModuleSource, text, [&](SV s, SV) {
    if (is_local_source(s)) out.emplace_back(s);
  });
  return out;
}

// Lexical normal form: "." and empty components dropped, ".." removing the
// component before it (kept at the start of a relative path, dropped at the
// root of an absolute one).
std::string lexical_path(SV path) {
  const bool absolute = path.starts_with('/');
  std::vector<SV> kept;
  for (SV piece : split_every(path, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      if (absolute) continue;
    }
    kept.push_back(piece);
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out.append(kept[i]);
  }
  return out;
}

std::optional<std::string> real_path(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return p.string();
}

// What the paths inside a canonical directory begin with: "" for the top of
// relative paths (no root), "/" for the file-system root.
std::string inside_prefix(const std::string& directory) {
  if (directory.empty() || directory == "/") return directory;
  return directory + "/";
}

// Whether canonical `path` lies in canonical directory `directory` (or is it).
bool lies_in(SV path, const std::string& directory) {
  return path == directory || path.starts_with(inside_prefix(directory));
}

// Canonical forms of repository paths (see the header).
class CanonicalPaths {
 public:
  explicit CanonicalPaths(RepoRoot root) {
    if (!root) return;
    root_ = lexical_path(*root);
    canonical_root_ = real_path(*root_).value_or(*root_);
  }

  // `path` (relative to the root, or absolute) resolved through the file
  // system; when that fails, lexically with the root in its canonical form
  // if `fallback`, else none. Without a root a relative path is normalised
  // lexically and never resolved.
  std::optional<std::string> of(SV path, bool fallback) const {
    std::string lexical = lexical_path(path);
    if (!lexical.starts_with('/')) {
      if (!root_) return fallback ? std::optional<std::string>(lexical) : std::nullopt;
      lexical = lexical_path(join_root(*root_, lexical));
    }
    // The file system reads a ".." after a symbolic link as the parent of
    // the link's target, which dropping it lexically would not: such a path
    // is resolved as written first.
    if (const std::vector<SV> parts = path_components(path); std::ranges::find(parts, SV("..")) != parts.end()) {
      if (auto real = real_path(path.starts_with('/') ? std::string(path) : join_root(*root_, path))) return real;
    }
    if (auto real = real_path(lexical)) return real;
    if (!fallback) return std::nullopt;
    if (root_) {
      if (auto rest = path_below_root(*root_, lexical, LeadingDot::Kept)) return rest->empty() ? *canonical_root_ : join_root(*canonical_root_, *rest);
    }
    return lexical;
  }

  // A file's canonical form: its directory resolved (once per directory),
  // then its name.
  std::string of_file(SV path) {
    const std::string lexical = lexical_path(path);
    const std::string dir = parent_path_text(lexical);
    auto it = directories_.find(dir);
    if (it == directories_.end()) it = directories_.emplace(keep_text(*arena_, dir), keep_text(*arena_, *of(dir, true))).first;
    const size_t slash = lexical.rfind('/');
    return join_root(it->second, slash == std::string::npos ? SV(lexical) : SV(lexical).substr(slash + 1));
  }

 private:
  std::optional<std::string> root_;
  std::optional<std::string> canonical_root_;
  // Directory -> its canonical form. The table and its texts live in an
  // arena: a run stopped over a huge tree frees a few large blocks, not
  // several per directory.
  std::unique_ptr<Arena> arena_ = std::make_unique<Arena>();
  std::pmr::unordered_map<SV, SV>& directories_ = arena_table<std::pmr::unordered_map<SV, SV>>(*arena_);
};

// The files of the run by canonical path, sorted, for the module-source pass;
// none once `run` (when given) stops, looked at every 4,096 fragments. The
// table, its texts and its lookups live in one arena (a few blocks to free,
// not several per file of the project). The ids are the fragments' own.
struct CanonicalFile {
  using arena_members = ArenaMembers<std::string_view, bool, std::pmr::vector<const FragmentId*>, const FragmentId*>;
  std::string_view path;  // in the table's arena
  bool terraform;
  std::pmr::vector<const FragmentId*> fragments;
  const FragmentId* representative;  // of the first path seen under this one
};

// The table holds only views and pointers: it is placed in the arena and
// never destroyed.
struct CanonicalFiles {
  std::unique_ptr<Arena> arena = std::make_unique<Arena>();
  std::pmr::vector<CanonicalFile>* files = &arena_table<std::pmr::vector<CanonicalFile>>(*arena);
};

CanonicalFiles canonical_files(std::span<const Fragment> fragments, CanonicalPaths& canonical, const RunPtr& run) {
  constexpr size_t kPollFragments = kStopPeriods.items;
  CanonicalFiles table;
  std::pmr::memory_resource* arena = table.arena.get();
  std::pmr::vector<CanonicalFile>& files = *table.files;
  const RepresentativeMap representatives = representative_fragment_by_path(fragments, run);
  if (representatives.empty()) return table;
  {
    // Canonical path -> position in `files`; fragment path -> canonical path.
    auto& at = arena_table<std::pmr::unordered_map<std::string_view, size_t>>(*arena);
    auto& by_path = arena_table<std::pmr::unordered_map<std::string_view, std::string_view>>(*arena);
    for (size_t i = 0; i < fragments.size(); ++i) {
      if (run && step_due(i, kPollFragments) && run_stop_requested(*run)) return {};
      const Fragment& f = fragments[i];
      auto known = by_path.find(f.path());
      if (known == by_path.end()) known = by_path.emplace(f.path(), keep_text(*arena, canonical.of_file(f.path()))).first;
      auto [it, fresh] = at.emplace(known->second, files.size());
      if (fresh)
        files.push_back({known->second, is_terraform_file(f.path()), std::pmr::vector<const FragmentId*>(arena),
                         &representatives.at(f.path())});
      files[it->second].fragments.push_back(&f.id);
    }
  }
  if (run && run_stop_requested(*run)) return {};
  std::sort(files.begin(), files.end(), [](const CanonicalFile& a, const CanonicalFile& b) { return a.path < b.path; });
  return table;
}

// The files under `directory` (or equal to it), bounded by the file cap.
std::vector<const CanonicalFile*> module_files(const std::pmr::vector<CanonicalFile>& files,
                                               const std::string& directory) {
  std::vector<const CanonicalFile*> under;
  auto by_path = [](const CanonicalFile& f, const std::string& p) { return f.path < p; };
  auto exact = std::lower_bound(files.begin(), files.end(), directory, by_path);
  if (exact != files.end() && exact->path == directory) under.push_back(&*exact);
  const std::string prefix = inside_prefix(directory);
  for (auto it = std::lower_bound(files.begin(), files.end(), prefix, by_path);
       it != files.end() && it->path.starts_with(prefix); ++it)
    under.push_back(&*it);
  if (under.size() <= kTerraformModuleFileCap) return under;
  std::erase_if(under, [](const CanonicalFile* f) { return !f->terraform; });
  if (under.size() > kTerraformModuleFileCap) under.clear();
  return under;
}

struct Definitions {
  Index variables, resources, data, locals, modules;
};

void add_definitions(Definitions& d, SV text, const FragmentId& id) {
  each_match(kTerraformVariableBlock, text, [&](SV name, SV) { add_pruned_name(d.variables, std::string(name), id); });
  each_match(kTerraformResourceBlock, text, [&](SV type, SV name) {
    add_pruned_name(d.resources, dotted(type, name), id);
    add_pruned_name(d.resources, std::string(name), id);
  });
  each_match(kTerraformDataBlock, text, [&](SV type, SV name) {
    add_pruned_name(d.data, dotted(type, name), id);
    add_pruned_name(d.data, std::string(name), id);
  });
  for (const std::string& name : terraform_local_names(text)) add_pruned_name(d.locals, name, id);
  each_match(kTerraformModuleBlock, text, [&](SV name, SV) { add_pruned_name(d.modules, std::string(name), id); });
}

void link_references(const Definitions& d, SV text, const FragmentId& source, EdgeMap& edges) {
  auto link = [&](const Index& index, const std::string& key) {
    const auto* targets = find_in(index, key);
    if (!targets) return;
    for (const FragmentId& t : *targets)
      if (!(t == source)) add_edge_with_reverse(edges, source, t, kReferenceWeight, kReverseFactor);
  };
  each_match(kTerraformVarRef, text, [&](SV name, SV) { link(d.variables, std::string(name)); });
  each_match(kTerraformLocalRef, text, [&](SV name, SV) { link(d.locals, std::string(name)); });
  each_match(kTerraformDataRef, text, [&](SV type, SV name) {
    link(d.data, dotted(type, name));
    link(d.data, std::string(name));
  });
  each_match(kTerraformModuleRef, text, [&](SV name, SV) { link(d.modules, std::string(name)); });
  each_match(kTerraformResourceRef, text, [&](SV type, SV name) {
    if (reference_prefixes().count(type)) return;
    link(d.resources, dotted(type, name));
    link(d.resources, std::string(name));
  });
}

}  // namespace

bool is_terraform_file(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".tf" || ext == ".tfvars" || ext == ".hcl";
}

std::unordered_set<std::string> terraform_local_names(std::string_view text) {
  std::unordered_set<std::string> out;
  int32_t depth = 0;
  bool in_block = false;
  for (SV line : split_every(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const int32_t balance = static_cast<int32_t>(std::count(line.begin(), line.end(), '{')) -
                            static_cast<int32_t>(std::count(line.begin(), line.end(), '}'));
    if (kTerraformLocalsBlock->is_match(line)) {
      depth = balance;
      in_block = depth > 0;
      continue;
    }
    if (!in_block) continue;
    depth += balance;
    if (depth < 1) {
      in_block = false;
      continue;
    }
    if (auto m = kTerraformLocalAssignment->find(line)) out.emplace(m->group(line, 1));
  }
  return out;
}

std::unordered_set<std::string> terraform_definitions(std::string_view text) {
  std::unordered_set<std::string> out;
  each_match(kTerraformVariableBlock, text, [&](SV name, SV) { out.emplace(name); });
  each_match(kTerraformResourceBlock, text, [&](SV type, SV name) { out.insert(dotted(type, name)); });
  each_match(kTerraformDataBlock, text, [&](SV type, SV name) { out.insert(dotted(type, name)); });
  out.merge(terraform_local_names(text));
  each_match(kTerraformModuleBlock, text, [&](SV name, SV) { out.emplace(name); });
  return out;
}

bool references_terraform_definitions(std::string_view text, const std::unordered_set<std::string>& definitions) {
  auto has = [&](SV key) { return definitions.count(std::string(key)) > 0; };
  bool found = false;
  // Runs `test` on every match until one qualifies.
  auto scan = [&](const LazyRegex& pattern, auto&& test) {
    if (found) return;
    pattern->for_each(text, [&](const RegexMatch& m) {
      found = test(m.group(text, 1), m.group(text, 2));
      return !found;
    });
  };
  auto uncommon_definition = [&](SV name, SV) { return has(name) && !common_attribute_names().count(name); };
  scan(kTerraformVarRef, uncommon_definition);
  scan(kTerraformLocalRef, uncommon_definition);
  scan(kTerraformDataRef, [&](SV type, SV name) { return has(dotted(type, name)) || has(name); });
  scan(kTerraformModuleRef, [&](SV name, SV) { return has(name); });
  scan(kTerraformResourceRef, [&](SV type, SV name) {
    return !reference_prefixes().count(type) && (has(dotted(type, name)) || has(name));
  });
  return found;
}

EdgeMap TerraformEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  const std::vector<const Fragment*> tf = fragments_where(fragments, is_terraform_file);
  EdgeMap edges;
  if (tf.empty()) return edges;

  Definitions definitions;
  for (const Fragment* f : tf) add_definitions(definitions, content_of(*f), f->id);
  for (Index* index : {&definitions.variables, &definitions.resources, &definitions.data, &definitions.locals,
                       &definitions.modules})
    drop_crowded_names(*index);
  FragmentPoller poller;
  size_t position = 0;
  for (const Fragment* f : tf) {
    if (poller.should_stop_at(position++, edges)) return edges;
    link_references(definitions, content_of(*f), f->id, edges);
  }

  // Module sources, resolved only when some fragment has one. They live in
  // an arena for the call: a build stopped on a huge change frees a few large
  // blocks, not several per file.
  Arena arena;
  auto& sourcing = arena_table<std::pmr::vector<std::pair<const Fragment*, std::pmr::vector<SV>>>>(arena);
  for (const Fragment* f : tf) {
    if (auto sources = local_sources(content_of(*f)); !sources.empty()) {
      std::pmr::vector<SV>& kept = sourcing.emplace_back(f, std::pmr::vector<SV>(&arena)).second;
      for (const std::string& s : sources) kept.push_back(keep_text(arena, s));
    }
  }
  if (sourcing.empty()) return edges;
  CanonicalPaths canonical(root);
  const CanonicalFiles table = canonical_files(fragments, canonical, current_run());
  const std::pmr::vector<CanonicalFile>& files = *table.files;
  if (files.empty()) return edges;  // the run stopped
  for (const auto& [f, sources] : sourcing) {
    if (poller.should_stop_at(position++, edges)) return edges;
    const std::string directory = parent_path_text(lexical_path(f->path()));
    for (SV s : sources) {
      const std::string module = *canonical.of(join_root(directory, s), true);
      const std::vector<const CanonicalFile*> under = module_files(files, module);
      // A module of more fragments than a name may link to is reached
      // through one fragment of each of its files (at most the file cap).
      size_t count = 0;
      for (const CanonicalFile* file : under) count += file->fragments.size();
      const bool by_file = count > kMaxNameFragments;
      for (const CanonicalFile* file : under)
        for (const FragmentId* t : by_file ? std::span<const FragmentId* const>(&file->representative, 1)
                                           : std::span<const FragmentId* const>(file->fragments))
          if (!(*t == f->id)) add_edge_with_reverse(edges, f->id, *t, kModuleSourceWeight, kReverseFactor);
    }
  }
  return edges;
}

std::vector<std::string> TerraformEdgeBuilder::related_files(std::span<const std::string> changed,
                                                             std::span<const std::string> candidates, RepoRoot root,
                                                             const FileTextIndex* texts) const {
  // Each test below counts a step, the ones over every source, module or
  // changed text included.
  RelatedFilesStop stop;
  const RelatedPaths paths(root, texts);
  std::vector<RelatedPath> changed_tf;
  for (const std::string& c : changed) {
    if (stop.should_stop()) return {};
    if (is_terraform_file(c)) changed_tf.push_back(paths.make(c));
  }
  if (changed_tf.empty()) return {};

  std::unordered_set<std::string> directories;
  std::vector<std::string> sources;
  std::unordered_set<std::string> definitions;
  std::vector<std::string> changed_texts;
  for (const RelatedPath& p : changed_tf) {
    if (stop.should_stop()) return {};
    directories.insert(parent_path_text(p.rel));
    std::optional<std::string> text = paths.text(p);
    if (!text) continue;
    for (std::string& s : local_sources(*text)) {
      if (std::find_if(sources.begin(), sources.end(), [&](const std::string& t) { return stop.should_stop() || t == s; }) ==
          sources.end())
        sources.push_back(std::move(s));
      if (stop.stopped()) return {};
    }
    definitions.merge(terraform_definitions(*text));
    changed_texts.push_back(std::move(*text));
  }

  // Every source resolved against every changed directory, and against the
  // root without its leading "./"; only directories that exist count.
  CanonicalPaths canonical(root);
  std::vector<std::string> modules;
  for (const std::string& s : sources) {
    for (const std::string& d : directories) {
      if (stop.should_stop()) return {};
      if (auto m = canonical.of(join_root(d, s), false)) modules.push_back(std::move(*m));
    }
    if (root) {
      SV bare = s;
      while (bare.starts_with("./")) bare.remove_prefix(2);
      if (auto m = canonical.of(bare, false)) modules.push_back(std::move(*m));
    }
  }

  const std::optional<ArenaTextSet> changed_set = rel_set(paths, changed, stop);
  if (!changed_set) return {};
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    if (stop.should_stop()) return {};
    if (!is_terraform_file(c)) continue;
    const RelatedPath p = paths.make(c);
    if (changed_set->count(p.rel)) continue;
    if (!modules.empty()) {
      const std::string file = canonical.of_file(p.rel);
      if (std::any_of(modules.begin(), modules.end(),
                      [&](const std::string& m) { return stop.should_stop() || lies_in(file, m); })) {
        out.push_back(c);
        continue;
      }
    }
    if (p.rel.empty() || !directories.count(parent_path_text(p.rel))) continue;
    const std::optional<std::string> text = paths.text(p);
    if (!text) continue;
    if (references_terraform_definitions(*text, definitions)) {
      out.push_back(c);
      continue;
    }
    const std::unordered_set<std::string> own = terraform_definitions(*text);
    if (!own.empty() && std::any_of(changed_texts.begin(), changed_texts.end(), [&](const std::string& t) {
          return stop.should_stop() || references_terraform_definitions(t, own);
        }))
      out.push_back(c);
  }
  if (stop.stopped() || !sort_paths_by_components(out, stop)) return {};
  return out;
}

std::unique_ptr<EdgeBuilder> make_terraform_edge_builder() { return std::make_unique<TerraformEdgeBuilder>(); }

}  // namespace quorvel
