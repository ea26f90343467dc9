#pragma once
// The import bindings of one repository file, read once per analysis: Python
// through `parse_python_imports`, JavaScript/TypeScript through four passes
// over the whole text (imports, re-exports, requires and awaited imports,
// promise imports), statements spanning lines included.
#include <memory>
#include <string_view>
#include <vector>

#include "bindings/binding_context.h"
#include "bindings/import_bindings.h"
#include "util/regex.h"

namespace quorvel {

// Memoised in `ctx.import_cache`; never fails: an unreadable, non-UTF-8 or
// other-language file gives empty bindings.
std::shared_ptr<const ImportBindings> collect_imports(BindingContext& ctx, std::string_view path);

// The JavaScript passes over one text.
ImportBindings parse_js_imports(std::string_view text);

// Binds each name of a braced list ("{ a, b as c }" with " as ", or
// "{ a, b: c }" with ":") to `module`, with its exported name.
void collect_named_imports(std::string_view list, std::string_view module, std::string_view separator,
                           ImportBindings& out);

}  // namespace quorvel
