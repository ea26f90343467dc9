#pragma once
// Following a name used in a caller through its imports, module
// resolutions and re-exports (star re-exports included) to a changed
// definition, through at most three re-exporting files.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bindings/binding_context.h"
#include "bindings/call_site.h"

namespace quorvel {

// How the name `name`, used in `file`, reaches `target_name` defined in
// `target_path`.
GradedBinding grade_name(BindingContext& ctx, std::string_view file, std::string_view name,
                         std::string_view target_path, std::string_view target_name);

// How one import binding held by `file` reaches the target; `depth` is 0 for
// a caller's own binding and grows by one per re-exporting file.
GradedBinding grade_import_binding(BindingContext& ctx, std::string_view file, const ImportBinding& binding,
                                   std::string_view target_path, std::string_view target_name, unsigned depth);

// Whether a dotted receiver (u.fmt in u.fmt.render()) used in `file` names
// the module file `target_path`.
GradedBinding grade_module_member(BindingContext& ctx, std::string_view file, std::string_view receiver,
                                  std::string_view target_path);

// Whether the default export of `target_path` is `name` (export default
// [async] function[*] name, export default class name, export default name).
bool default_export_matches(const BindingContext& ctx, std::string_view target_path, std::string_view name);

// The deepest re-export followed.
inline constexpr unsigned kMaxReexportDepth = 3;

// Every file that a name used in one file can bind to with grade Binds
// (through grade_name, grade_module_member and the receivers built on them),
// worked out once per file without a target: a Binds is always a file equal
// to the target's, either the using file itself or a resolution of a module
// specifier (a binding's module or a star module, of the file or of a module
// reached from it through at most kMaxReexportDepth re-exports). A Python
// scope may also name a module through one of its file's bindings
// (local.sub.Type for `import pkg as local`): the module "pkg.sub" then ends
// a path as "pkg/sub.py" or "pkg/sub/__init__.py", and "local.sub" is written
// in the scope's text.
struct BindingReach {
  bool everything = false;                // no narrowing could be worked out
  std::unordered_set<std::string> files;  // the using file and every resolution met
  // Python bindings as (local name, module path "a/b" of module a.b).
  std::vector<std::pair<std::string, std::string>> python_members;
};

// Memoised per file in `ctx`; a file whose walk grows past a bound reaches
// everything.
std::shared_ptr<const BindingReach> binding_reach(BindingContext& ctx, const std::string& file);

// Whether a name used in the scope `scope_text` of `file` may bind with grade
// Binds to a definition in `path` (false only when it cannot).
bool may_bind_to(BindingContext& ctx, const std::string& file, std::string_view scope_text, std::string_view path);

}  // namespace quorvel
