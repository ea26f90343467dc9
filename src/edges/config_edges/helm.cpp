#include "edges/config_edges/helm.h"

#include <algorithm>
#include <array>
#include <memory_resource>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "edges/config_edges/common.h"
#include "edges/config_edges/helm_internal.h"
#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "source/source_store.h"
#include "types/arena_texts.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// "\h" rather than "\s" for the indentation: a key after a blank line keeps
// its own indentation instead of counting the blank line's break.
const LazyRegex kValuesKey(R"re((?m)^(\h*)([a-zA-Z_][a-zA-Z0-9_-]*):)re");
const LazyRegex kDefine(R"re(\{\{-?\s*define\s+"([^"\r\n]+)")re");
const LazyRegex kValuesReference(R"re(\{\{-?\s*\.Values\.([a-zA-Z0-9_.]+))re");
// With or without the trim marker after the braces.
const LazyRegex kInclude(R"re(\{\{-?\s*(?:include|template)\s+"([^"\r\n]+)")re");

constexpr double kReverseFactor = 0.45;
constexpr double kValuePrefixWeight = 0.7;
// 0.7 x 0.8 in double precision.
constexpr double kValueSegmentWeight = 0.5599999999999999;
constexpr double kIncludeWeight = 0.63;
constexpr double kChartWeight = 0.35;
// Value names are registered down to this depth.
constexpr size_t kMaxValueDepth = 4;
// Directories searched for a chart file: the file's own and its ancestors.
constexpr int kChartRootLevels = 5;

std::string join_path(SV dir, SV name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out.append(name);
  return out;
}

bool holds_chart_file(SV dir, SourceStore* store) {
  return read_bytes(store, join_path(dir, "Chart.yaml")).has_value() ||
         read_bytes(store, join_path(dir, "chart.yaml")).has_value();
}

std::optional<std::string> chart_root_from(std::optional<std::string> dir, SourceStore* store) {
  for (int level = 0; dir && level < kChartRootLevels; ++level) {
    if (holds_chart_file(*dir, store)) return dir;
    std::optional<std::string> parent = parent_key(*dir);
    if (parent && paths_equal(*parent, *dir)) return std::nullopt;
    dir = std::move(parent);
  }
  return std::nullopt;
}

// Chart roots of one build, memoised by directory. The memo and its texts
// live in an arena of its own: a build stopped on a huge change frees a few
// large blocks, not a node and two texts per directory.
class ChartRoots {
 public:
  ChartRoots() : store_(current_source_store()) {}
  std::optional<SV> of(SV path) {
    const std::optional<std::string> dir = parent_key(path);
    const std::string key = dir ? normalized_path(*dir, LeadingDot::Kept) : std::string("\n");
    auto it = memo_.find(key);
    if (it == memo_.end()) {
      const std::optional<std::string> root = chart_root_from(dir, store_.get());
      it = memo_.emplace(keep_text(arena_, key), root ? std::optional<SV>(keep_text(arena_, *root)) : std::nullopt)
               .first;
    }
    return it->second;
  }

 private:
  using Memo = std::pmr::unordered_map<SV, std::optional<SV>>;
  std::shared_ptr<SourceStore> store_;
  Arena arena_;  // declared before the memo: it outlives it
  Memo& memo_ = arena_table<Memo>(arena_);
};

enum class Role { Values, Template, Chart };

// The chart directory of a fragment: its chart root, else its parent (values
// and chart files) or its parent's parent (templates), else "". Normalised,
// so that equal directories compare equal as texts.
std::string chart_directory(SV path, Role role, ChartRoots& roots) {
  if (const std::optional<SV> root = roots.of(path)) return normalized_path(*root, LeadingDot::Kept);
  std::optional<std::string> dir = parent_key(path);
  if (dir && role == Role::Template) dir = parent_key(*dir);
  return dir ? normalized_path(*dir, LeadingDot::Kept) : std::string();
}

// The value names a values text defines: each key's dotted path and the key
// alone, for keys at most four levels deep.
std::unordered_set<std::string> value_names(SV text) {
  std::unordered_set<std::string> names;
  std::vector<std::pair<size_t, SV>> stack;  // (indent, key)
  kValuesKey->for_each(text, [&](const RegexMatch& m) {
    const size_t indent = m.group(text, 1).size();
    const SV key = m.group(text, 2);
    while (!stack.empty() && stack.back().first >= indent) stack.pop_back();
    stack.emplace_back(indent, key);
    if (stack.size() <= kMaxValueDepth) {
      std::string path;
      for (size_t i = 0; i < stack.size(); ++i) {
        if (i) path += '.';
        path.append(stack[i].second);
      }
      names.insert(std::move(path));
      names.emplace(key);
    }
    return true;
  });
  return names;
}

using ValuesIndex = std::unordered_map<std::string, std::vector<FragmentId>>;

}  // namespace

bool is_template_file(std::string_view path) {
  if (path.find("templates") == SV::npos) return false;
  const std::string extension = lowercase_extension(path);
  return extension == ".yaml" || extension == ".yml" || extension == ".tpl";
}

bool is_values_file(std::string_view path) {
  const std::string name = lower_file_name(path);
  return name == "values.yaml" || name == "values.yml" || name.starts_with("values-") || name.starts_with("values_");
}

bool is_chart_file(std::string_view path) {
  const std::string name = lower_file_name(path);
  return name == "chart.yaml" || name == "chart.yml";
}

std::optional<std::string> find_chart_root(std::string_view path) {
  return chart_root_from(parent_key(path), current_source_store().get());
}

std::string HelmEdgeBuilder::name() const { return builder_name_from_type("HelmEdgeBuilder"); }

EdgeMap HelmEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  EdgeMap edges;
  std::vector<const Fragment*> templates, values, charts;
  // Roles are read from the path below the root: a "templates" in the
  // root's own path makes no file a template.
  PathVerdict roles([&](std::string_view full) {
    const std::string path = root_key_form(full, root);
    return std::array<bool, 3>{is_template_file(path), is_values_file(path), is_chart_file(path)};
  });
  for (const Fragment& f : fragments) {
    const std::array<bool, 3>& role = roles(f.path());
    if (role[0]) templates.push_back(&f);
    if (role[1]) values.push_back(&f);
    if (role[2]) charts.push_back(&f);
  }
  if (templates.empty() && values.empty()) return edges;
  ChartRoots roots;

  std::unordered_map<std::string, ValuesIndex> values_by_chart;
  for (const Fragment* f : values) {
    ValuesIndex& index = values_by_chart[chart_directory(f->path(), Role::Values, roots)];
    for (const std::string& name : value_names(*f->content)) add_pruned_name(index, name, f->id);
  }
  std::unordered_map<std::string, std::vector<FragmentId>> defines;
  for (const Fragment* t : templates) {
    const SV text = *t->content;
    kDefine->for_each(text, [&](const RegexMatch& m) {
      add_pruned_name(defines, std::string(m.group(text, 1)), t->id);
      return true;
    });
  }
  // The charts by directory live in an arena, the directories kept there and
  // the lists pointing at the fragments' ids: a build stopped on a huge
  // change frees a few large blocks, not a node, a text and a list per
  // directory.
  Arena arena;
  auto& charts_by_dir = arena_table<std::pmr::unordered_map<SV, std::pmr::vector<const FragmentId*>>>(arena);
  if (!templates.empty())
    for (const Fragment* c : charts) {
      const std::string dir = chart_directory(c->path(), Role::Chart, roots);
      auto it = charts_by_dir.find(dir);
      if (it == charts_by_dir.end()) it = charts_by_dir.try_emplace(keep_text(arena, dir)).first;
      it->second.push_back(&c->id);
    }
  for (auto& [chart, index] : values_by_chart) drop_crowded_names(index);
  drop_crowded_names(defines);

  const ValuesIndex no_values;
  FragmentPoller poller;
  size_t position = 0;
  for (const Fragment* t : templates) {
    if (poller.should_stop_at(position++, edges)) return edges;
    const std::string d = chart_directory(t->path(), Role::Template, roots);
    auto found = values_by_chart.find(d);
    const ValuesIndex& v = found == values_by_chart.end() ? no_values : found->second;
    const SV text = *t->content;
    // A reference or include repeated in one fragment adds nothing new.
    std::unordered_set<SV> seen_references, seen_includes;
    if (!v.empty())
      kValuesReference->for_each(text, [&](const RegexMatch& m) {
        if (!seen_references.insert(m.group(text, 1)).second) return true;
        const std::vector<SV> segments = split_every(m.group(text, 1), '.');
        // No value name has more segments than the registered depth, so the
        // longest defined prefix is among the first kMaxValueDepth.
        for (size_t k = std::min(segments.size(), kMaxValueDepth); k >= 1; --k) {
          std::string prefix;
          for (size_t i = 0; i < k; ++i) {
            if (i) prefix += '.';
            prefix.append(segments[i]);
          }
          auto it = v.find(prefix);
          if (it != v.end() && !it->second.empty()) {
            add_edge_with_reverse(edges, t->id, it->second.front(), kValuePrefixWeight, kReverseFactor);
            break;
          }
        }
        if (auto it = v.find(std::string(segments.front())); it != v.end())
          for (const FragmentId& target : it->second)
            add_edge_with_reverse(edges, t->id, target, kValueSegmentWeight, kReverseFactor);
        return true;
      });
    kInclude->for_each(text, [&](const RegexMatch& m) {
      if (!seen_includes.insert(m.group(text, 1)).second) return true;
      if (auto it = defines.find(std::string(m.group(text, 1))); it != defines.end())
        for (const FragmentId& target : it->second)
          if (!(target == t->id)) add_edge_with_reverse(edges, t->id, target, kIncludeWeight, kReverseFactor);
      return true;
    });
    if (auto it = charts_by_dir.find(d); it != charts_by_dir.end())
      for (const FragmentId* chart : importable_members(it->second))
        add_edge_with_reverse(edges, t->id, *chart, kChartWeight, kReverseFactor);
  }
  return edges;
}

std::vector<std::string> HelmEdgeBuilder::related_files(std::span<const std::string> changed,
                                                        std::span<const std::string> candidates, RepoRoot root,
                                                        const FileTextIndex*) const {
  // Each test below counts a step, the ones over every changed path or
  // chart root included.
  RelatedFilesStop stop;
  std::vector<const std::string*> triggers;
  for (const std::string& path : changed) {
    if (stop.should_stop()) return {};
    if (is_template_file(root_key_form(path, root))) triggers.push_back(&path);
  }
  for (const std::string& path : changed) {
    if (stop.should_stop()) return {};
    if (is_values_file(path)) triggers.push_back(&path);
  }
  std::vector<std::string> roots;
  for (const std::string* path : triggers) {
    if (stop.should_stop()) return {};
    if (auto chart_root = find_chart_root(*path)) roots.push_back(std::move(*chart_root));
  }
  if (roots.empty()) return {};
  std::vector<std::string> out;
  for (const std::string& candidate : candidates) {
    if (stop.should_stop()) return {};
    if (std::any_of(changed.begin(), changed.end(),
                    [&](const std::string& c) { return stop.should_stop() || paths_equal(c, candidate); }))
      continue;
    if (!is_template_file(root_key_form(candidate, root)) && !is_values_file(candidate) && !is_chart_file(candidate))
      continue;
    if (std::any_of(roots.begin(), roots.end(),
                    [&](const std::string& r) { return stop.should_stop() || path_starts_with(candidate, r); }))
      out.push_back(candidate);
  }
  if (stop.stopped()) return {};
  return out;
}

std::unique_ptr<EdgeBuilder> make_helm_edge_builder() { return std::make_unique<HelmEdgeBuilder>(); }

}  // namespace quorvel
