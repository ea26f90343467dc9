#pragma once
// Following a name used in a caller through its imports, module
// resolutions and re-exports (star re-exports included) to a changed
// definition, through at most three re-exporting files.
#include <string_view>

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

}  // namespace quorvel
