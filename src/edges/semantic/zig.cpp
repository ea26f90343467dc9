// Zig edges and related files.
#include "edges/semantic/zig.h"

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/zig_internal.h"
#include "edges/weights.h"
#include "util/immortal.h"
#include "util/paths.h"

namespace quorvel {

namespace {

// `(?m)` makes `^` match at every line start and `\s*` allows indentation, so functions nested in
// a container are captured as well as top-level ones.
const LazyRegex kZigFn(R"re((?m)^\s*(?:pub\s+)?fn\s+(\w+))re");
const LazyRegex kZigContainer(
    R"re((?m)^\s*(?:pub\s+)?const\s+(\w+)\s*=\s*(?:struct|union|enum|packed struct))re");
// `\w+` needs a second character, so a one-letter type parameter such as `T` never matches.
const LazyRegex kZigTypeName(R"re(\b([A-Z]\w+)\b)re");
// This also matches `if (` and `while (`, which is why build() drops keywords from its captures.
const LazyRegex kZigCall(R"re(\b(\w+)\s*\()re");

// The literals join into one string, so the first must keep its trailing space, or `catch` and
// `unreachable` would merge into one word.
constexpr std::string_view kZigKeywords =
    "if else while for switch return break continue fn pub const var struct enum union error try catch "
    "unreachable undefined null true false comptime inline extern export test defer errdefer";

}  // namespace

bool is_zig_path(std::string_view path) { return has_extension(path, {".zig"}); }

bool is_zig_keyword(std::string_view word) {
  static const Immortal<std::unordered_set<std::string_view>> words(word_set(kZigKeywords));
  return words->count(word) > 0;
}

CaptureSet zig_imports(std::string_view text) { return capture_group1_set(kZigImport, text); }

CaptureSet zig_defined_names(std::string_view text) {
  return capture_group1_union({&kZigFn, &kZigContainer}, text);
}

EdgeMap ZigEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  return build_defined_name_edges(fragments, root, is_zig_path, zig_defined_names, [] {
    // Weights are looked up here, outside the per-fragment lambda, which copies them with `[=]`
    // because these locals are gone by the time it runs.
    const double import_weight = edge_type_weight("zig_import").weight;
    const double type_weight = edge_type_weight("zig_type").weight;
    const double fn_weight = edge_type_weight("zig_fn").weight;
    // The reverse factor of `zig_import` serves all three kinds of link.
    const double reverse = edge_type_weight("zig_import").reverse_factor;
    return [=](const Fragment& f, const CaptureSet& own, const NameEdgeContext& c, EdgeMap& edges) {
      const std::string_view text = *f.content;
      for (const std::string& r : zig_imports(text)) link_reference(f.id, r, c.files, edges, import_weight, reverse);
      // Names the fragment declares itself are skipped, and the set gives each word one lookup
      // however often it occurs.
      for (const std::string& w : capture_group1_set(kZigTypeName, text))
        if (!own.count(w)) link_listed_lower(c.definitions, w, f.id, type_weight, reverse, edges);
      // A capitalised call such as `List(u8)` is captured by both loops, so `List` is looked up
      // once with the type weight and once with the function weight.
      for (const std::string& w : capture_group1_set(kZigCall, text))
        if (!own.count(w) && !is_zig_keyword(w)) link_listed_lower(c.definitions, w, f.id, fn_weight, reverse, edges);
    };
  });
}

std::vector<std::string> ZigEdgeBuilder::related_files(std::span<const std::string> changed,
                                                       std::span<const std::string> candidates, RepoRoot root,
                                                       const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_zig_path, zig_imports);
}

std::unique_ptr<EdgeBuilder> make_zig_edge_builder() { return std::make_unique<ZigEdgeBuilder>(); }

}  // namespace quorvel
