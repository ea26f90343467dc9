#include "pybridge/binding_probe.h"

#ifdef QUORVEL_TEST_HOOKS

#include <functional>
#include <map>

#include "bindings/python_imports.h"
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

using Operation = std::function<Json(const Json&)>;

const std::map<std::string, Operation>& operations() {
  static const auto* ops = new std::map<std::string, Operation>{
      {"python_imports", [](const Json& r) { return bindings_json(parse_python_imports(r.at("text").get<std::string>())); }},
  };
  return *ops;
}

}  // namespace

std::string run_binding_probe(const std::string& operation, const std::string& request) {
  try {
    auto it = operations().find(operation);
    if (it == operations().end()) return dump_json(Json{{"error", "unknown operation"}});
    return dump_json(it->second(Json::parse(request)));
  } catch (const std::exception& e) {
    return dump_json(Json{{"error", e.what()}});
  }
}

}  // namespace quorvel::py

#endif
