// Python import reader, edges and related files.
#include "edges/semantic/python.h"

#include <algorithm>
#include <unordered_map>

#include "bindings/python_imports.h"
#include "edges/helpers_semantic.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "util/immortal.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

const LazyRegex kDefinition(R"re((?m)^\s*(?:def|class|async\s+def)\s+([A-Za-z_]\w*))re");
const LazyRegex kCall(R"re(\b([A-Za-z_]\w*)\s*\()re");
const LazyRegex kCapitalised(R"re(\b([A-Z]\w*)\b)re");
const LazyRegex kDottedName(R"re(^[\w.]+$)re");

constexpr SV kKeywordsText =
    "if for while return def class import from as with try except finally raise pass break continue yield lambda "
    "assert del elif else global nonlocal and or not is in async await True False None print len range type list "
    "dict set tuple str int float bool super isinstance hasattr getattr setattr property staticmethod classmethod";

constexpr double kNearFactor = 1.5;
constexpr double kFarFactor = 0.2;
constexpr double kImportWeight = 0.75;
constexpr double kReverseFactor = 0.5;
constexpr size_t kMaxDefinitionFiles = 8;
constexpr size_t kMaxNameUsers = 64;  // more users than this: a widely used name

const std::unordered_set<SV>& python_keywords() {
  static const Immortal<std::unordered_set<SV>> words(word_set(kKeywordsText));
  return *words;
}

PythonImports imports_of_statements(std::span<const PythonImportStatement> statements, SV file_path,
                                    RepoRoot root) {
  PythonImports out;
  for (const PythonImportStatement& s : statements) {
    if (s.from_module) {
      const std::optional<std::string> module = resolve_relative_module(*s.from_module, file_path, root);
      if (!module) continue;
      add_module_prefixes(out.modules, *module);
      std::vector<std::string> names;
      for (const std::vector<std::string>& words : s.pieces)
        if (!words.empty() && words[0] != "*") names.push_back(words[0]);
      out.from_imports.emplace_back(*module, std::move(names));
    } else {
      for (const std::vector<std::string>& words : s.pieces)
        if (!words.empty() && kDottedName->is_match(words[0])) add_module_prefixes(out.modules, words[0]);
    }
  }
  return out;
}

std::unordered_set<std::string> definition_names(SV text) {
  std::unordered_set<std::string> out;
  kDefinition->for_each(text, [&](const RegexMatch& m) { return out.emplace(m.group(text, 1)), true; });
  return out;
}

// A path's module name, computed once per path.
class ModuleNames {
 public:
  explicit ModuleNames(RepoRoot root) : root_(root) {}
  const std::string& of(const std::string& path) {
    auto [it, fresh] = names_.try_emplace(path);
    if (fresh) it->second = relative_module_path(path, root_);
    return it->second;
  }

 private:
  RepoRoot root_;
  std::unordered_map<std::string, std::string> names_;
};

}  // namespace

bool is_python_path(std::string_view path) { return python_extensions().count(lowercase_extension(path)) > 0; }

void add_module_prefixes(std::unordered_set<std::string>& modules, std::string_view module) {
  size_t dot = 0;
  while ((dot = module.find('.', dot)) != SV::npos) modules.emplace(module.substr(0, dot++));
  modules.emplace(module);
}

std::optional<std::string> resolve_relative_module(std::string_view specifier, std::string_view file_path,
                                                   RepoRoot root) {
  if (!specifier.starts_with('.')) return std::string(specifier);
  const size_t dots = specifier.find_first_not_of('.') == SV::npos ? specifier.size() : specifier.find_first_not_of('.');
  const SV rest = specifier.substr(dots);
  std::vector<SV> parts = path_components(file_path);
  // Each dot climbs one level; a path without components (the empty path or
  // the root itself) has no parent.
  const size_t floor = !parts.empty() && parts.front() == "/" ? 1 : 0;
  if (parts.size() < floor + dots) return std::nullopt;
  parts.resize(parts.size() - dots);
  std::string directory;
  for (SV p : parts) {
    if (!directory.empty() && directory != "/") directory += '/';
    directory.append(p);
  }
  const std::string base = relative_module_path(directory, root);
  if (base.empty()) return rest.empty() ? std::nullopt : std::optional<std::string>(std::string(rest));
  return rest.empty() ? base : base + "." + std::string(rest);
}

PythonImports read_python_imports(std::string_view text, std::string_view file_path, RepoRoot root) {
  return imports_of_statements(python_import_statements(text), file_path, root);
}

std::unordered_set<std::string> python_call_names(std::string_view text) {
  std::unordered_set<std::string> out;
  const auto& keywords = python_keywords();
  kCall->for_each(text, [&](const RegexMatch& m) {
    const SV name = m.group(text, 1);
    if (!keywords.count(name)) out.emplace(name);
    return true;
  });
  return out;
}

std::unordered_set<std::string> python_capitalised_names(std::string_view text) {
  std::unordered_set<std::string> out;
  kCapitalised->for_each(text, [&](const RegexMatch& m) { return out.emplace(m.group(text, 1)), true; });
  return out;
}

EdgeMap PythonEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  const std::vector<const Fragment*> py = fragments_where(fragments, is_python_path);
  EdgeMap edges;
  if (py.empty()) return edges;
  const LanguageWeights& weights = language_weights("python");
  auto text_of = [](const Fragment& f) { return f.content ? SV(*f.content) : SV(); };
  auto span_of = [](const FragmentId& id) { return id.end_line > id.start_line ? id.end_line - id.start_line : 0; };

  using Ids = std::vector<FragmentId>;
  struct Alias {
    std::string module;
    std::string name;
  };
  std::unordered_map<std::string, Ids> definitions_by_name;
  std::unordered_map<std::string, std::unordered_set<SV>> definition_files_by_name;
  std::vector<std::unordered_set<std::string>> definitions(py.size());
  std::vector<PythonImports> imports(py.size());
  std::unordered_map<SV, std::unordered_set<std::string>> file_imported_modules;
  std::unordered_map<SV, std::unordered_map<std::string, Alias>> file_aliases;
  ModuleNames modules(root);

  for (size_t i = 0; i < py.size(); ++i) {
    const Fragment& f = *py[i];
    definitions[i] = definition_names(text_of(f));
    for (const std::string& n : definitions[i]) {
      definitions_by_name[n].push_back(f.id);
      definition_files_by_name[n].insert(f.path());
    }
    const std::vector<PythonImportStatement> statements = python_import_statements(text_of(f));
    imports[i] = imports_of_statements(statements, f.path(), root);
    file_imported_modules[f.path()].insert(imports[i].modules.begin(), imports[i].modules.end());
    for (const auto& [local, binding] : python_import_bindings(statements).bindings) {
      if (!binding.imported_name || local == *binding.imported_name) continue;
      std::optional<std::string> module = resolve_relative_module(binding.module, f.path(), root);
      if (module) file_aliases[f.path()].insert_or_assign(local, Alias{std::move(*module), *binding.imported_name});
    }
  }

  // The three name groups of each fragment, with the weight of each group.
  struct Names {
    std::unordered_set<std::string> calls, references, capitalised;
  };
  std::vector<Names> names(py.size());
  std::unordered_map<std::string, std::unordered_set<SV>> name_users;
  for (size_t i = 0; i < py.size(); ++i) {
    const Fragment& f = *py[i];
    Names& n = names[i];
    n.calls = python_call_names(text_of(f));
    if (f.identifiers)
      for (const std::string& id : *f.identifiers)
        if (!definitions[i].count(id)) n.references.insert(id);
    n.capitalised = python_capitalised_names(text_of(f));
    for (const auto* group : {&n.calls, &n.references, &n.capitalised}) {
      for (const std::string& name : *group) {
        if (definitions[i].count(name) || !definitions_by_name.count(name)) continue;
        auto& users = name_users[name];
        if (users.size() <= kMaxNameUsers) users.insert(f.path());
      }
    }
  }

  const RepresentativeMap reps = representative_fragment_by_path_refs(py);
  std::unordered_map<std::string, FragmentId> module_representatives;
  std::unordered_map<std::string, std::unordered_map<std::string, FragmentId>> module_definitions;
  for (size_t i = 0; i < py.size(); ++i) {
    const Fragment& f = *py[i];
    const std::string& m = modules.of(f.path());
    if (m.empty()) continue;
    if (auto rep = reps.find(f.path()); rep != reps.end()) module_representatives.try_emplace(m, rep->second);
    auto& defs = module_definitions[m];
    for (const std::string& n : definitions[i]) {
      auto [it, fresh] = defs.try_emplace(n, f.id);
      if (!fresh && span_of(it->second) > span_of(f.id)) it->second = f.id;
    }
  }

  FragmentPoller poller;
  for (size_t i = 0; i < py.size(); ++i) {
    if (!poller.go_on(i, edges)) return edges;
    const Fragment& f = *py[i];
    auto link = [&](const FragmentId& target, double weight) {
      if (!(target == f.id)) add_edge_with_reverse(edges, f.id, target, weight, kReverseFactor);
    };
    const auto* aliases = find_in(file_aliases, SV(f.path()));
    const auto* imported = find_in(file_imported_modules, SV(f.path()));
    const std::pair<const std::unordered_set<std::string>*, double> groups[] = {
        {&names[i].calls, weights.call_weight},
        {&names[i].references, weights.import_weight},
        {&names[i].capitalised, weights.type_weight}};
    for (const auto& [group, w] : groups) {
      for (const std::string& n : *group) {
        if (definitions[i].count(n)) continue;
        if (const Alias* alias = aliases ? find_in(*aliases, n) : nullptr) {
          if (const auto* defs = find_in(module_definitions, alias->module))
            if (const FragmentId* target = find_in(*defs, alias->name)) link(*target, w * kNearFactor);
          continue;
        }
        const auto* files = find_in(definition_files_by_name, n);
        if (files && files->size() > kMaxDefinitionFiles) continue;
        const Ids* targets = find_in(definitions_by_name, n);
        if (!targets) continue;
        const auto* users = find_in(name_users, n);
        const bool widely_used = users && users->size() > kMaxNameUsers;
        for (const FragmentId& t : *targets) {
          const std::string& target_module = modules.of(t.path_str());
          const bool near = !target_module.empty() && imported && imported->count(target_module);
          if (!near && widely_used) continue;
          link(t, w * (near ? kNearFactor : kFarFactor));
        }
      }
    }
    for (const std::string& m : imports[i].modules)
      if (const FragmentId* target = find_in(module_representatives, m)) link(*target, kImportWeight);
    for (const auto& [m, imported_names] : imports[i].from_imports) {
      const auto* defs = find_in(module_definitions, m);
      if (!defs) continue;
      for (const std::string& x : imported_names)
        if (const FragmentId* target = find_in(*defs, x)) link(*target, kImportWeight);
    }
  }
  return edges;
}

std::vector<std::string> PythonEdgeBuilder::related_files(std::span<const std::string> changed,
                                                          std::span<const std::string> candidates, RepoRoot root,
                                                          const FileTextIndex* texts) const {
  const RelatedPaths paths(root, texts);
  std::vector<RelatedPath> changed_python;
  for (const std::string& c : changed)
    if (is_python_path(c)) changed_python.push_back(paths.make(c));
  if (changed_python.empty()) return {};

  std::vector<RelatedPath> searched;
  std::unordered_set<std::string> searched_set;
  for (const std::string& c : candidates) {
    searched.push_back(paths.make(c));
    searched_set.insert(searched.back().rel);
  }
  for (const RelatedPath& c : changed_python)
    if (searched_set.insert(c.rel).second) searched.push_back(c);

  std::unordered_map<std::string, std::string> file_module;                // rel -> module
  std::unordered_map<std::string, std::vector<const RelatedPath*>> module_paths;
  std::unordered_map<std::string, std::unordered_set<std::string>> file_imported_modules;  // rel -> modules
  // Module -> the files importing it, in place of a scan over every file.
  std::unordered_map<std::string, std::vector<const RelatedPath*>> importers;
  for (const RelatedPath& p : searched) {
    if (!is_python_path(p.rel)) continue;
    const std::string module = relative_module_path(p.rel, std::nullopt);
    if (!module.empty()) {
      file_module.insert_or_assign(p.rel, module);
      module_paths[module].push_back(&p);
    }
    const std::optional<std::string> text = paths.text(p);
    if (!text) continue;
    auto [it, fresh] = file_imported_modules.insert_or_assign(p.rel, read_python_imports(*text, p.rel, std::nullopt).modules);
    if (fresh)
      for (const std::string& m : it->second) importers[m].push_back(&p);
  }
  const std::unordered_set<std::string> changed_set = rel_set(paths.make_all(changed));

  std::unordered_set<std::string> related;
  std::vector<std::string> out;
  std::vector<const RelatedPath*> frontier;
  for (const RelatedPath& c : changed_python) frontier.push_back(&c);
  for (int pass = 0; pass < 2 && !frontier.empty(); ++pass) {
    std::vector<const RelatedPath*> next;
    auto add = [&](const RelatedPath* q) {
      if (changed_set.count(q->rel) || !related.insert(q->rel).second) return;
      out.push_back(*q->given);
      next.push_back(q);
    };
    for (const RelatedPath* p : frontier) {
      if (const auto* imported = find_in(file_imported_modules, p->rel))
        for (const std::string& m : *imported)
          if (const auto* qs = find_in(module_paths, m))
            for (const RelatedPath* q : *qs) add(q);
      const std::string* own = find_in(file_module, p->rel);
      const std::string module = own ? *own : relative_module_path(p->rel, std::nullopt);
      if (module.empty()) continue;
      if (const auto* qs = find_in(importers, module))
        for (const RelatedPath* q : *qs)
          if (file_imported_modules.at(q->rel).count(module)) add(q);
    }
    frontier = std::move(next);
  }
  sort_paths_by_components(out);
  return out;
}

std::unique_ptr<EdgeBuilder> make_python_edge_builder() { return std::make_unique<PythonEdgeBuilder>(); }

}  // namespace quorvel
