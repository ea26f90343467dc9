/*
 * Turns an importing file and the specifier written in it into one outcome: a repository file,
 * external, ambiguous or unresolved. resolve_import answers from the context's cache when it can,
 * otherwise picks the rules by the importer's language and stores the answer. Script specifiers
 * split into relative and bare ones, and both end in find_module_file, which probes suffixes;
 * Python specifiers split by leading dots. The file lookups here go through the context's file
 * set. The cache and the Python index are filled on first use and not refreshed here, so files and
 * settings must be in place before the first call.
 */
#include "bindings/resolve.h"

#include <algorithm>
#include <vector>

#include "bindings/call_site.h"
#include "bindings/module_paths.h"
#include "util/paths.h"

namespace quorvel {

// The longest specifier whose resolution the context keeps.
constexpr size_t kMaxRememberedSpecifier = 1024;

// Order decides between files that share a base: the exact path wins, then TypeScript before
// JavaScript, then a file before a directory's index. With both src/a.ts and src/a/index.ts known,
// "src/a" gives src/a.ts.
const std::string_view kModuleSuffixes[16] = {
    "",      ".ts",       ".tsx",       ".js",       ".jsx",       ".mjs",       ".cjs",      ".mts",
    ".cts",  ".d.ts",     "/index.ts",  "/index.tsx", "/index.js", "/index.jsx", "/index.mjs", "/index.cjs"};

namespace {

// The slash is part of the test, so a name that merely begins with a dot, such as ".config", is
// handled as a bare specifier.
bool is_relative_specifier(std::string_view s) {
  return s == "." || s == ".." || s.starts_with("./") || s.starts_with("../");
}

// The settings of the nearest directory, from the importer's own up to the root.
const TsConfigPaths& governing_config(const BindingContext& ctx, std::string_view importer) {
  // With no settings file above the importer nothing was missed, so `complete` is true and an
  // unmatched bare specifier can still be called external. It is static because a reference to it
  // is returned.
  static const TsConfigPaths kNone = [] {
    TsConfigPaths none;
    none.complete = true;
    return none;
  }();
  std::string_view dir = parent_at_last_slash(importer);
  while (true) {
    // The lookup comes before the test for the empty directory, so settings at the root count. For
    // "web/src/a.ts" the keys are "web/src", "web" and "", and the first hit is used alone,
    // without merging those farther up.
    if (auto it = ctx.tsconfigs.find(std::string(dir)); it != ctx.tsconfigs.end()) return it->second;
    if (dir.empty()) return kNone;
    dir = parent_at_last_slash(dir);
  }
}

// Files are matched by exact text, so the joined path has to be normalised before it is probed.
std::optional<std::string> find_joined(const BindingContext& ctx, std::string_view dir, std::string_view text) {
  return find_module_file(ctx, normalize_module_path(join_module_path(dir, text)));
}

// A non-relative JavaScript specifier, tried in this order: the governing
// tsconfig's best "paths" mapping (which decides alone when one matches), the
// baseUrl, the longest workspace package name, then external when the
// settings were read completely; alias-looking specifiers ("@/", "~/", "#",
// "/") that none of these reach stay unresolved.
ImportResolution resolve_bare_script(BindingContext& ctx, std::string_view importer, std::string_view specifier) {
  const TsConfigPaths& config = governing_config(ctx, importer);

  std::optional<PatternMatch> best;
  for (const PathMapping& mapping : config.mappings) {
    std::optional<PatternMatch> m = match_path_pattern(specifier, mapping);
    if (m && (!best || m->score > best->score)) best = std::move(m);
  }
  if (best) {
    // Targets are relative to baseUrl when there is one, otherwise to the directory of the file
    // whose `paths` apply.
    const std::string base = config.base_url ? *config.base_url : config.paths_dir.value_or(std::string());
    for (const std::string& target : *best->targets) {
      std::string substituted;
      for (char c : target) {
        if (c == '*') {
          substituted += best->captured;
        } else {
          substituted += c;
        }
      }
      if (auto found = find_joined(ctx, base, substituted)) return ImportResolution::resolved(std::move(*found));
    }
    return ImportResolution::unresolved();
  }

  if (config.base_url) {
    if (auto found = find_joined(ctx, *config.base_url, specifier)) return ImportResolution::resolved(std::move(*found));
  }

  // This call has to come first: the loop below dereferences ctx.packages.
  workspace_packages(ctx);
  const std::pair<const std::string, WorkspacePackage>* package = nullptr;
  for (const auto& entry : *ctx.packages) {
    const std::string& name = entry.first;
    // The character after the name must be a slash, so package "lib" answers for "lib" and "lib/x"
    // but not for "library".
    const bool names_it = specifier == name || (specifier.starts_with(name) && specifier.size() > name.size() &&
                                                specifier[name.size()] == '/');
    // With packages "a" and "a/b", the specifier "a/b/c" belongs to "a/b". The pointer refers into
    // ctx.packages, which must stay unchanged while it is used.
    if (names_it && (package == nullptr || name.size() > package->first.size())) package = &entry;
  }
  if (package != nullptr) {
    const WorkspacePackage& pkg = package->second;
    std::string_view rest = specifier.substr(package->first.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    std::vector<std::string> bases;
    // An import of the package itself tries its listed entries first and the conventional index
    // places after them; a subpath is tried from the package directory and then from its src
    // directory.
    if (rest.empty()) {
      for (const std::string& entry : pkg.entries) bases.push_back(join_module_path(pkg.dir, entry));
      bases.push_back(join_module_path(pkg.dir, "src/index"));
      bases.push_back(join_module_path(pkg.dir, "index"));
    } else {
      bases.push_back(join_module_path(pkg.dir, rest));
      bases.push_back(join_module_path(pkg.dir, "src/" + std::string(rest)));
    }
    // A package none of whose bases names a file does not settle the matter: control goes on to
    // the alias and external tests below.
    for (const std::string& base : bases) {
      if (auto found = find_module_file(ctx, normalize_module_path(base))) {
        return ImportResolution::resolved(std::move(*found));
      }
    }
  }

  if (specifier.starts_with("@/") || specifier.starts_with("~/") || specifier.starts_with('#') ||
      specifier.starts_with('/')) {
    return ImportResolution::unresolved();
  }
  // Settings that were not read completely might hold a mapping for this specifier, so external is
  // claimed only when they are complete.
  return config.complete ? ImportResolution::external() : ImportResolution::unresolved();
}

ImportResolution resolve_script(BindingContext& ctx, std::string_view importer, std::string_view specifier) {
  if (is_relative_specifier(specifier)) {
    if (auto found = find_joined(ctx, parent_at_last_slash(importer), specifier)) {
      return ImportResolution::resolved(std::move(*found));
    }
    // A relative specifier points into the repository, so a miss is unresolved and never external.
    return ImportResolution::unresolved();
  }
  return resolve_bare_script(ctx, importer, specifier);
}

// The index key of a path: its last component, or its last two for a
// package file.
std::string_view python_index_key(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Package files all share one name, so the directory is added to tell them apart:
  // "a/sub/__init__.py" gives "sub/__init__.py", while "a/b.py" gives "b.py". Stored paths and
  // looked-up candidates must both pass through this function, or their keys would not meet.
  if (name != "__init__.py" || slash == std::string_view::npos) return name;
  const size_t before = path.rfind('/', slash - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

// The files that may end with either candidate: from the suffix index when
// both candidates give a key of their own, else every file.
std::vector<const std::string*> python_candidates(BindingContext& ctx, std::string_view as_file,
                                                  std::string_view as_package) {
  std::vector<const std::string*> out;
  // An empty specifier makes the candidates ".py" and "/__init__.py", which carry no module name
  // to look up, so every file is offered instead.
  const bool indexable = !as_file.starts_with('.') && !as_package.starts_with('/');
  if (!indexable) {
    for (const std::string& path : ctx.files) out.push_back(&path);
    return out;
  }
  // Built once, at the first absolute import that can use it; files added to the context later
  // would not be found through it.
  if (!ctx.python_suffix_index) {
    ctx.python_suffix_index.emplace();
    for (const std::string& path : ctx.files) {
      if (path.ends_with(".py")) (*ctx.python_suffix_index)[std::string(python_index_key(path))].push_back(path);
    }
  }
  // The result may hold too much: for "a.b" the key "b.py" also brings in "x/b.py". The caller
  // still has to compare the whole candidate.
  for (std::string_view candidate : {as_file, as_package}) {
    auto it = ctx.python_suffix_index->find(std::string(python_index_key(candidate)));
    if (it == ctx.python_suffix_index->end()) continue;
    for (const std::string& path : it->second) out.push_back(&path);
  }
  return out;
}

ImportResolution resolve_python(BindingContext& ctx, std::string_view importer, std::string_view specifier) {
  size_t dots = 0;
  while (dots < specifier.size() && specifier[dots] == '.') ++dots;
  std::string rest(specifier.substr(dots));
  std::replace(rest.begin(), rest.end(), '.', '/');

  if (dots > 0) {
    std::string_view base = parent_at_last_slash(importer);
    // One dot means the importer's own directory and each further dot climbs one level, stopping
    // at the root. From "pkg/sub/m.py", "..x" has two dots, so the base goes from "pkg/sub" to
    // "pkg" and the module is "pkg/x".
    for (size_t i = 1; i < dots && !base.empty(); ++i) base = parent_at_last_slash(base);
    std::string module;
    if (rest.empty()) {
      module = base;
    } else if (base.empty()) {
      module = rest;
    } else {
      module = std::string(base) + "/" + rest;
    }
    std::vector<std::string> candidates;
    // Only dots that reach the root leave the module empty, and the root can be named only by its
    // package file.
    if (module.empty()) {
      candidates.push_back("__init__.py");
    } else {
      candidates.push_back(module + ".py");
      candidates.push_back(module + "/__init__.py");
    }
    for (std::string& c : candidates) {
      if (ctx.files.contains(c)) return ImportResolution::resolved(std::move(c));
    }
    return ImportResolution::unresolved();
  }

  const std::string as_file = rest + ".py";
  const std::string as_package = rest + "/__init__.py";
  // Each match with the length of the root prefix before its candidate.
  struct Match {
    std::string path;
    size_t prefix_len;
  };
  std::vector<Match> matches;
  // Gives the length of what precedes the candidate, slash included: "src/app/util.py" against
  // "app/util.py" gives 4, for "src/". The slash test rejects "myapp/util.py", which ends with the
  // same text but names another directory.
  auto ends_as = [](std::string_view path, std::string_view candidate) -> std::optional<size_t> {
    if (path == candidate) return 0;
    if (path.size() > candidate.size() && path.ends_with(candidate) && path[path.size() - candidate.size() - 1] == '/') {
      return path.size() - candidate.size();
    }
    return std::nullopt;
  };
  for (const std::string* path : python_candidates(ctx, as_file, as_package)) {
    if (auto p = ends_as(*path, as_file)) {
      matches.push_back({*path, *p});
    } else if (auto q = ends_as(*path, as_package)) {
      matches.push_back({*path, *q});
    }
  }
  if (matches.empty()) return ImportResolution::external();
  // A lone match is taken even when the importer lies outside its prefix; the prefix only helps to
  // choose among several.
  if (matches.size() == 1) return ImportResolution::resolved(std::move(matches[0].path));

  std::vector<std::string> all;
  // These point into `matches`, which must not grow from here on.
  std::vector<const Match*> kept;
  for (const Match& m : matches) {
    all.push_back(m.path);
    const std::string_view prefix = std::string_view(m.path).substr(0, m.prefix_len);
    // A prefix acts as an import root, and only importers below it are taken to see it. From
    // "svc1/main.py", "svc1/app/util.py" is kept and "svc2/app/util.py" is dropped.
    if (prefix.empty() || importer.starts_with(prefix)) kept.push_back(&m);
  }
  // The ambiguous outcome lists every match, including those the prefix test dropped.
  if (kept.empty()) return ImportResolution::ambiguous(std::move(all));
  size_t longest = 0;
  // The whole path is measured, so a deeper root tends to win, and under one root "x/__init__.py"
  // beats "x.py" by nine characters. A tie for the longest is ambiguous.
  for (const Match* m : kept) longest = std::max(longest, m->path.size());
  const Match* only = nullptr;
  size_t count = 0;
  for (const Match* m : kept) {
    if (m->path.size() == longest) {
      only = m;
      ++count;
    }
  }
  if (count == 1) return ImportResolution::resolved(only->path);
  return ImportResolution::ambiguous(std::move(all));
}

}  // namespace

std::optional<std::string> find_module_file(const BindingContext& ctx, std::string_view base) {
  std::string candidate;
  for (std::string_view suffix : kModuleSuffixes) {
    // The root directory itself (a specifier such as ".." from a top-level
    // folder) has its index files at "index.ts", not "/index.ts".
    if (base.empty() && suffix.starts_with('/')) suffix.remove_prefix(1);
    candidate.assign(base);
    candidate += suffix;
    if (ctx.files.contains(candidate)) return candidate;
  }
  std::string_view stem;
  // TypeScript sources are often imported under the name of their JavaScript output, so
  // "src/util.js" may mean src/util.ts. This comes after the suffixes, so a real src/util.js is
  // preferred.
  if (base.ends_with(".js")) {
    stem = base.substr(0, base.size() - 3);
  } else if (base.ends_with(".jsx") || base.ends_with(".mjs")) {
    stem = base.substr(0, base.size() - 4);
  } else {
    return std::nullopt;
  }
  for (std::string_view ext : {".ts", ".tsx", ".mts"}) {
    candidate.assign(stem);
    candidate += ext;
    if (ctx.files.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

ImportResolution resolve_import(BindingContext& ctx, std::string_view importer, std::string_view specifier) {
  // The importer is part of the key because the same specifier can name different files from
  // different directories.
  std::pair<std::string, std::string> key{std::string(importer), std::string(specifier)};
  if (auto it = ctx.resolution_cache.find(key); it != ctx.resolution_cache.end()) return it->second;
  ImportResolution outcome;
  switch (binding_language(importer)) {
    case BindingLanguage::JavaScript: outcome = resolve_script(ctx, importer, specifier); break;
    case BindingLanguage::Python: outcome = resolve_python(ctx, importer, specifier); break;
    case BindingLanguage::Other: outcome = ImportResolution::unresolved(); break;
  }
  // Long specifiers are resolved again when asked again rather than kept: a
  // caller line holding a long dotted chain of one name asks for a longer
  // module path at every mention, and keeping them all would hold memory in
  // the square of the line's length.
  if (key.second.size() <= kMaxRememberedSpecifier) ctx.resolution_cache.insert_or_assign(std::move(key), outcome);
  return outcome;
}

bool import_resolves_to(BindingContext& ctx, std::string_view importer, std::string_view specifier,
                        std::string_view target) {
  return resolve_import(ctx, importer, specifier).is_resolved_to(target);
}

}  // namespace quorvel
