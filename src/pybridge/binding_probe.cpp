/*
 * Answers a text request by finding its handler in an operation table, parsing the JSON and
 * dumping the handler's result. The handlers build their context or cache anew for each request,
 * so this code carries nothing but the table from one request to the next. They catch nothing
 * themselves: a std::exception from parsing, handling or dumping reaches the entry point, which
 * turns it into an `error` object.
 */
#include "pybridge/binding_probe.h"

#ifdef QUORVEL_TEST_HOOKS

#include <functional>
#include <map>
#include <unordered_set>

#include "bindings/binding_context.h"
#include "bindings/js_imports.h"
#include "bindings/python_imports.h"
#include "bindings/resolve.h"
#include "go_bindings/go_facts.h"
#include "util/json.h"

namespace quorvel::py {
namespace {

Json bindings_json(const ImportBindings& b) {
  Json names = Json::object();
  for (const auto& [local, binding] : b.bindings) {
    names[local] = Json::array({binding.module, binding.imported_name ? Json(*binding.imported_name) : Json()});
  }
  return Json{{"bindings", names}, {"star_modules", b.star_modules}};
}

Json resolution_json(const ImportResolution& r) {
  // Indexed by the enum's integer value, so the order must follow the enumerators of `kind`: value
  // 1 reads "ambiguous", and a value of 4 would read past the end.
  static constexpr const char* kKinds[] = {"resolved", "ambiguous", "external", "unresolved"};
  return Json{{"kind", kKinds[static_cast<int>(r.kind)]}, {"paths", r.paths}};
}

// {"root", "files": [...], "queries": [[importer, specifier], ...]} -> one
// resolution per query, all in one context.
Json resolve_all(const Json& r) {
  std::unordered_set<std::string> files;
  for (const Json& f : r.at("files")) files.insert(f.get<std::string>());
  BindingContext ctx = BindingContext::create(r.at("root").get<std::string>(), nullptr, std::move(files));
  Json out = Json::array();
  for (const Json& q : r.at("queries")) {
    out.push_back(resolution_json(resolve_import(ctx, q.at(0).get<std::string>(), q.at(1).get<std::string>())));
  }
  return out;
}

// {"root", "dirs": [...]} -> the import path of each directory's package.
Json go_import_paths(const Json& r) {
  GoFactsCache cache(r.at("root").get<std::string>(), nullptr);
  Json out = Json::array();
  for (const Json& d : r.at("dirs")) {
    std::optional<std::string> path = go_module_import_path(cache, d.get<std::string>());
    // A directory without an import path yields null rather than being skipped, so answer i
    // belongs to dirs[i].
    out.push_back(path ? Json(*path) : Json());
  }
  return out;
}

using Operation = std::function<Json(const Json&)>;

const std::map<std::string, Operation>& operations() {
  // Allocated once and never deleted, so no static destructor takes the map away at process exit.
  static const auto* ops = new std::map<std::string, Operation>{
      {"python_imports", [](const Json& r) { return bindings_json(parse_python_imports(r.at("text").get<std::string>())); }},
      {"js_imports", [](const Json& r) { return bindings_json(parse_js_imports(r.at("text").get<std::string>())); }},
      {"resolve", resolve_all},
      {"go_import_paths", go_import_paths},
  };
  return *ops;
}

}  // namespace

std::string run_binding_probe(const std::string& operation, const std::string& request) {
  try {
    auto it = operations().find(operation);
    // Looked up before parsing, so an unknown name is reported even when the request is malformed
    // JSON.
    if (it == operations().end()) return dump_json(Json{{"error", "unknown operation"}});
    return dump_json(it->second(Json::parse(request)));
  } catch (const std::exception& e) {
    return dump_json(Json{{"error", e.what()}});
  }
}

}  // namespace quorvel::py

#endif
