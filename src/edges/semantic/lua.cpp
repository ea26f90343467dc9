// Lua edges and related files.
#include "edges/semantic/lua.h"

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/lua_internal.h"
#include "edges/weights.h"
#include "util/paths.h"

namespace quorvel {

namespace {

// Scans Lua text with regular expressions and links fragments to the files they load and to the
// fragments defining the names they use. build passes the path test, the definition scan and a
// factory to build_defined_name_edges; the factory reads the weights and returns the lambda that
// adds one fragment's edges. related_files reuses the same load scan, so both agree on what counts
// as a loaded module.
const LazyRegex kLuaRequire(R"re((?m)require\s*[\(]?\s*['"]([^'"\r\n]+)['"])re");
const LazyRegex kLuaDofile(R"re((?m)dofile\s*\(\s*['"]([^'"\r\n]+)['"])re");
const LazyRegex kLuaFunction(R"re((?m)^\s*(?:local\s+)?function\s+([\w.:]+))re");
// Here the name stands before the keyword, as in "local f = function", which kLuaFunction cannot
// capture.
const LazyRegex kLuaLocalFunction(R"re((?m)^\s*local\s+(\w+)\s*=\s*function)re");
// The receiver is the word just before the last separator: a.b.c( yields b, because a.b is not
// followed by a parenthesis.
const LazyRegex kLuaMethodCall(R"re(\b(\w+)[:.]\w+\s*\()re");

}  // namespace

bool is_lua_path(std::string_view path) { return has_extension(path, {".lua"}); }

CaptureSet lua_defined_names(std::string_view text) {
  CaptureSet out;
  kLuaFunction->for_each(text, [&](const RegexMatch& m) {
    const std::string_view name = m.group(text, 1);
    // For Stack:push cut is 5, so the name starts at 6 and push is stored.
    const size_t cut = name.find_last_of(".:");
    out.emplace(cut == std::string_view::npos ? name : name.substr(cut + 1));
    return true;
  });
  insert_capture_group1(kLuaLocalFunction, text, out);
  return out;
}

CaptureSet lua_required_modules(std::string_view text) {
  return capture_group1_union({&kLuaRequire, &kLuaDofile}, text);
}

EdgeMap LuaEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  return build_defined_name_edges(fragments, root, is_lua_path, lua_defined_names, [] {
    const double require_weight = edge_type_weight("lua_require").weight;
    const double fn_weight = edge_type_weight("lua_fn").weight;
    const double method_weight = edge_type_weight("lua_method").weight;
    // The reverse factor of lua_require serves all three kinds of edge.
    const double reverse = edge_type_weight("lua_require").reverse_factor;
    return [=](const Fragment& f, const CaptureSet& own, const NameEdgeContext& c, EdgeMap& edges) {
      const std::string_view text = *f.content;
      for (const std::string& r : lua_required_modules(text))
        link_reference(f.id, r, c.files, edges, require_weight, reverse);
      // A receiver that the fragment defines itself gets no method edge.
      for (const std::string& receiver : capture_group1_set(kLuaMethodCall, text))
        if (!own.count(receiver)) link_listed_lower(c.definitions, receiver, f.id, method_weight, reverse, edges);
      link_identifiers(f, own, c.definitions, fn_weight, reverse, edges);
    };
  });
}

std::vector<std::string> LuaEdgeBuilder::related_files(std::span<const std::string> changed,
                                                       std::span<const std::string> candidates, RepoRoot root,
                                                       const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_lua_path, lua_required_modules);
}

std::unique_ptr<EdgeBuilder> make_lua_edge_builder() { return std::make_unique<LuaEdgeBuilder>(); }

}  // namespace quorvel
