#include "bindings/import_chain.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "bindings/import_chain_internal.h"
#include "bindings/js_imports.h"
#include "bindings/resolve.h"
#include "util/text.h"

namespace quorvel {
namespace {

GradedBinding grade_resolution(const ImportResolution& r, std::string_view target_path) {
  switch (r.kind) {
    case ImportResolution::Kind::Resolved:
      return r.paths[0] == target_path ? GradedBinding::binds() : GradedBinding::none();
    case ImportResolution::Kind::Ambiguous:
      for (const std::string& p : r.paths) {
        if (p == target_path) return GradedBinding::maybe(binding_reason::kAmbiguousModule);
      }
      return GradedBinding::none();
    case ImportResolution::Kind::External: return GradedBinding::none();
    case ImportResolution::Kind::Unresolved: return GradedBinding::maybe(binding_reason::kImportUnresolved);
  }
  return GradedBinding::none();
}

// `module` + "." + `name`, without a second dot after a trailing one.
std::string dotted(std::string_view module, std::string_view name) {
  std::string out(module);
  if (!out.ends_with('.')) out += '.';
  out += name;
  return out;
}

// One grading toward a fixed target. What a module passes on under a name
// at a depth depends on nothing else, so it is worked out once per walk: a
// module whose star re-exports name the same modules (or itself) again and
// again costs one pass per module, name and depth instead of one per path.
class ChainWalk {
 public:
  ChainWalk(BindingContext& ctx, std::string_view target_path, std::string_view target_name)
      : ctx_(ctx), target_path_(target_path), target_name_(target_name) {}

  GradedBinding binding(std::string_view file, const ImportBinding& binding, unsigned depth) {
    if (!binding.imported_name) return GradedBinding::none();
    const std::string& imported = *binding.imported_name;
    if (binding_language(file) == BindingLanguage::Python) {
      // The imported name may be a submodule rather than a definition.
      if (resolve_import(ctx_, file, dotted(binding.module, imported)).kind == ImportResolution::Kind::Resolved) {
        return GradedBinding::none();
      }
    }
    const ImportResolution r = resolve_import(ctx_, file, binding.module);
    if (r.kind != ImportResolution::Kind::Resolved) return grade_resolution(r, target_path_);
    const std::string& module_path = r.paths[0];
    if (module_path == target_path_) {
      if (imported == target_name_) return GradedBinding::binds();
      if (imported == "default") {
        return default_export_matches(ctx_, target_path_, target_name_) ? GradedBinding::binds()
                                                                        : GradedBinding::none();
      }
      return GradedBinding::none();
    }
    if (depth >= kMaxReexportDepth) return GradedBinding::none();
    return passed_on(module_path, imported, depth);
  }

  // The module's own binding of `name`, else its star re-exports.
  GradedBinding from_module(std::string_view file, const std::string& name, unsigned depth) {
    const std::shared_ptr<const ImportBindings> imports = collect_imports(ctx_, file);
    if (const ImportBinding* b = imports->find(name)) return binding(file, *b, depth);
    return from_stars(file, *imports, name, depth);
  }

  // The highest grade over the star modules; on equal grades the first keeps
  // its reason.
  GradedBinding from_stars(std::string_view file, const ImportBindings& imports, const std::string& name,
                           unsigned depth) {
    GradedBinding best = GradedBinding::none();
    for (const std::string& star : imports.star_modules) {
      const GradedBinding g = binding(file, ImportBinding{star, name}, depth);
      if (g.grade > best.grade) best = g;
    }
    return best;
  }

 private:
  // What `module_path` (not the target's file), reached at `depth`, passes on
  // under `name`.
  GradedBinding passed_on(const std::string& module_path, const std::string& name, unsigned depth) {
    auto key = std::make_tuple(module_path, name, depth);
    if (auto it = passed_on_.find(key); it != passed_on_.end()) return it->second;
    const GradedBinding g = from_module(module_path, name, depth + 1);
    passed_on_.emplace(std::move(key), g);
    return g;
  }

  BindingContext& ctx_;
  std::string_view target_path_;
  std::string_view target_name_;
  std::map<std::tuple<std::string, std::string, unsigned>, GradedBinding> passed_on_;
};

}  // namespace

GradedBinding grade_name(BindingContext& ctx, std::string_view file, std::string_view name,
                         std::string_view target_path, std::string_view target_name) {
  if (file == target_path && name == target_name) return GradedBinding::binds();
  ChainWalk walk(ctx, target_path, target_name);
  const std::shared_ptr<const ImportBindings> imports = collect_imports(ctx, file);
  if (const ImportBinding* b = imports->find(std::string(name))) return walk.binding(file, *b, 0);
  if (name != target_name || file == target_path) return GradedBinding::none();
  return walk.from_stars(file, *imports, std::string(target_name), 0);
}

GradedBinding grade_import_binding(BindingContext& ctx, std::string_view file, const ImportBinding& binding,
                                   std::string_view target_path, std::string_view target_name, unsigned depth) {
  return ChainWalk(ctx, target_path, target_name).binding(file, binding, depth);
}

GradedBinding grade_module_member(BindingContext& ctx, std::string_view file, std::string_view receiver,
                                  std::string_view target_path) {
  const std::vector<std::string_view> parts = split_every(receiver, '.');
  const std::shared_ptr<const ImportBindings> imports = collect_imports(ctx, file);
  const ImportBinding* b = imports->find(std::string(parts[0]));
  if (b == nullptr) return GradedBinding::none();
  std::string specifier;
  if (binding_language(file) == BindingLanguage::Python) {
    specifier = b->imported_name ? dotted(b->module, *b->imported_name) : b->module;
    for (size_t i = 1; i < parts.size(); ++i) {
      specifier += '.';
      specifier += parts[i];
    }
  } else {
    if (b->imported_name) return GradedBinding::none();  // an imported value is not a module
    specifier = b->module;
  }
  return grade_resolution(resolve_import(ctx, file, specifier), target_path);
}

namespace {

// Resolutions tried before a file's reach is given up as everything.
constexpr size_t kMaxReachResolutions = 4096;
// Module files (and bytes of them, repeats included) made for one scope
// before it is taken to reach everything.
constexpr size_t kMaxScopeMemberFiles = 4096;
constexpr size_t kMaxScopeMemberBytes = size_t{1} << 24;

// "a/b" for the Python module written "..a.b" (leading dots dropped); empty
// when nothing is left.
std::string python_module_dir(std::string_view module) {
  while (module.starts_with('.')) module.remove_prefix(1);
  std::string dir(module);
  std::replace(dir.begin(), dir.end(), '.', '/');
  return dir;
}

BindingReach walk_reach(BindingContext& ctx, const std::string& file) {
  BindingReach reach;
  reach.files.insert(file);
  size_t resolutions = 0;
  auto resolved = [&](std::string_view from, std::string_view specifier) -> const std::string* {
    ++resolutions;
    const ImportResolution r = resolve_import(ctx, from, specifier);
    if (r.kind != ImportResolution::Kind::Resolved) return nullptr;
    return &*reach.files.insert(r.paths[0]).first;
  };
  // A module member (grade_module_member) is only read in the using file.
  if (binding_language(file) == BindingLanguage::Python) {
    for (const auto& [local, b] : collect_imports(ctx, file)->bindings) {
      const std::string module = b.imported_name ? dotted(b.module, *b.imported_name) : b.module;
      resolved(file, module);
      std::string dir = python_module_dir(module);
      if (dir.empty()) return BindingReach{true, {}, {}};
      reach.python_members.emplace_back(local, std::move(dir));
    }
  }
  // Files by the least depth they are resolved from; a file met again deeper
  // can only lead to less.
  std::unordered_set<std::string> seen{file};
  std::vector<std::string> level{file};
  for (unsigned depth = 0; depth <= kMaxReexportDepth && !level.empty(); ++depth) {
    std::vector<std::string> next;
    for (const std::string& from : level) {
      const std::shared_ptr<const ImportBindings> imports = collect_imports(ctx, from);
      auto follow = [&](const std::string& specifier) {
        const std::string* to = resolved(from, specifier);
        if (to && depth < kMaxReexportDepth && seen.insert(*to).second) next.push_back(*to);
      };
      for (const auto& [local, b] : imports->bindings) follow(b.module);
      for (const std::string& star : imports->star_modules) follow(star);
      if (resolutions > kMaxReachResolutions) return BindingReach{true, {}, {}};
    }
    level = std::move(next);
  }
  return reach;
}

// A byte that may stand in a dotted receiver or type text read from a scope
// (ASCII name bytes, '.', '$' and every byte of a non-ASCII character).
bool may_stand_in_receiver(unsigned char c) {
  return c >= 0x80 || c == '.' || c == '$' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// The module files that "local.x.y..." written in the scope may name
// through each Python binding: for module path D and each run after
// "local.", D/x.py, D/x/__init__.py, D/x/y.py ... (every receiver or type
// read from a scope is a run of its text); none when there are too many.
std::optional<std::unordered_set<std::string>> member_files(const BindingReach& reach, std::string_view text) {
  std::unordered_set<std::string> out;
  size_t bytes = 0;
  for (const auto& [local, dir] : reach.python_members) {
    const std::string head = local + ".";
    for (size_t at = text.find(head); at != std::string_view::npos; at = text.find(head, at + 1)) {
      size_t end = at + head.size();
      while (end < text.size() && may_stand_in_receiver(static_cast<unsigned char>(text[end]))) ++end;
      // Each prefix of the run that ends before a '.' or at its end.
      std::string path = dir + "/";
      for (size_t i = at + head.size();; ++i) {
        if (i == end || text[i] == '.') {
          out.insert(path + ".py");
          out.insert(path + "/__init__.py");
          bytes += 2 * path.size() + 16;
          if (out.size() > kMaxScopeMemberFiles || bytes > kMaxScopeMemberBytes) return std::nullopt;
        }
        if (i == end) break;
        path.push_back(text[i] == '.' ? '/' : text[i]);
      }
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<const BindingReach> binding_reach(BindingContext& ctx, const std::string& file) {
  if (auto it = ctx.binding_reaches.find(file); it != ctx.binding_reaches.end()) return it->second;
  auto reach = std::make_shared<const BindingReach>(walk_reach(ctx, file));
  ctx.binding_reaches.emplace(file, reach);
  return reach;
}

bool may_bind_to(BindingContext& ctx, const std::string& file, std::string_view scope_text, std::string_view path) {
  const std::shared_ptr<const BindingReach> reach = binding_reach(ctx, file);
  if (reach->everything || reach->files.contains(std::string(path))) return true;
  // Every module file named through a binding lies below its module path.
  const bool below_any = std::any_of(reach->python_members.begin(), reach->python_members.end(), [&](const auto& m) {
    const std::string& dir = m.second;
    for (size_t at = path.find(dir); at != std::string_view::npos; at = path.find(dir, at + 1))
      if ((at == 0 || path[at - 1] == '/') && at + dir.size() < path.size() && path[at + dir.size()] == '/') return true;
    return false;
  });
  if (!below_any) return false;
  std::string key;
  key.reserve(file.size() + 1 + scope_text.size());
  key.append(file).push_back('\0');  // a path holds no NUL
  key.append(scope_text);
  auto it = ctx.scope_member_files.find(key);
  if (it == ctx.scope_member_files.end()) it = ctx.scope_member_files.emplace(std::move(key), member_files(*reach, scope_text)).first;
  if (!it->second) return true;
  // A resolution ends with its module file after the start of the path or a '/'.
  for (size_t from = 0; from != std::string_view::npos;) {
    if (it->second->contains(std::string(path.substr(from)))) return true;
    const size_t slash = path.find('/', from);
    from = slash == std::string_view::npos ? slash : slash + 1;
  }
  return false;
}

bool default_export_matches(const BindingContext& ctx, std::string_view target_path, std::string_view name) {
  const std::optional<std::string> text = ctx.read_text(target_path);
  if (!text) return false;
  for (std::string_view line : split_every(*text, '\n')) {
    line = trim_leading_whitespace(line);
    if (!line.starts_with("export default ")) continue;
    std::string_view rest = line.substr(15);
    while (rest.starts_with("async ")) rest.remove_prefix(6);
    while (rest.starts_with("function")) rest.remove_prefix(8);
    while (rest.starts_with('*')) rest.remove_prefix(1);
    while (rest.starts_with("class")) rest.remove_prefix(5);
    rest = trim_leading_whitespace(rest);
    if (!rest.starts_with(name)) continue;
    if (rest.size() == name.size()) return true;
    size_t pos = name.size();
    const char32_t next = next_code_point(rest, pos);
    if (next != '_' && !is_alphanumeric_cp(next)) return true;
  }
  return false;
}

}  // namespace quorvel
