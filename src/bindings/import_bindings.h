#pragma once
// The local names that one file's (or one fragment's) import statements bind,
// and what each stands for. Filled for Python by `parse_python_imports` and
// for JavaScript/TypeScript by `collect_imports`.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct ImportBinding {
  // The module path or specifier exactly as written: Python keeps the leading
  // dots of a relative import (".", "..pkg.mod").
  std::string module;
  // The exported name the local name stands for ("default" for a JavaScript
  // default import); absent for a whole-module or namespace binding.
  std::optional<std::string> imported_name;

  bool operator==(const ImportBinding&) const = default;
};

struct ImportBindings {
  // Local name -> binding; binding a name again replaces the earlier entry, so
  // the last statement in text order wins. Ordered by name so that every
  // consumer iterates it the same way.
  std::map<std::string, ImportBinding> bindings;
  // One module per wildcard import or star re-export, in text order.
  std::vector<std::string> star_modules;

  void bind(std::string local, std::string module, std::optional<std::string> imported_name) {
    bindings.insert_or_assign(std::move(local), ImportBinding{std::move(module), std::move(imported_name)});
  }
  const ImportBinding* find(const std::string& local) const {
    auto it = bindings.find(local);
    return it == bindings.end() ? nullptr : &it->second;
  }
  bool empty() const { return bindings.empty() && star_modules.empty(); }
};

}  // namespace quorvel
