// R edges and related files.
#include "edges/semantic/r_lang.h"

#include "edges/helpers_references.h"
#include "edges/semantic/r_lang_internal.h"
#include "edges/weights.h"
#include "util/immortal.h"
#include "util/paths.h"

namespace quorvel {

namespace {

// Indentation is allowed before the name, so a function assigned inside another function counts as
// a definition too.
const LazyRegex kRFunctionDef(R"re((?m)^\s*(\w+)\s*<-\s*function\s*\()re");
// Not tied to the line start, so `Account <- setClass("Account", ...)` still yields Account.
const LazyRegex kRSetClass(R"re((?m)setClass\s*\(\s*['"](\w+)['"])re");
// Takes the first argument, the generic: `setMethod("area", "Shape")` yields area, not Shape.
const LazyRegex kRSetMethod(R"re((?m)setMethod\s*\(\s*['"](\w+)['"])re");
const LazyRegex kRCall(R"re(\b([a-zA-Z_.]\w*)\s*\()re");

// A call of one of these words gets no edge, even when an R fragment defines a function of that
// name.
constexpr std::string_view kRCommonWords =
    "if else for while repeat function return next break in TRUE FALSE NULL NA Inf NaN library require source "
    "print cat paste c list data.frame matrix length nrow ncol which apply sapply lapply";

}  // namespace

bool is_r_path(std::string_view path) { return has_extension(path, {".r", ".rmd"}); }

bool is_r_common_word(std::string_view word) {
  // Built on the first call; its views point into the literal behind kRCommonWords, which lives as
  // long as the program.
  static const Immortal<std::unordered_set<std::string_view>> words(word_set(kRCommonWords));
  return words->count(word) > 0;
}

CaptureSet r_defined_names(std::string_view text) {
  return capture_group1_union({&kRFunctionDef, &kRSetClass, &kRSetMethod}, text);
}

CaptureSet r_sourced_paths(std::string_view text) { return capture_group1_set(kRSource, text); }

EdgeMap RLangEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  // The outer lambda reads the weights and returns the per-fragment linker, which must capture
  // them by value because it outlives those locals.
  return build_defined_name_edges(fragments, root, is_r_path, r_defined_names, [] {
    const double source_weight = edge_type_weight("r_source").weight;
    const double fn_weight = edge_type_weight("r_fn").weight;
    const double s4_weight = edge_type_weight("r_s4").weight;
    // Function and S4 links use the reverse factor of r_source as well; only their forward weights
    // differ.
    const double reverse = edge_type_weight("r_source").reverse_factor;
    return [=](const Fragment& f, const CaptureSet& own, const NameEdgeContext& c, EdgeMap& edges) {
      const std::string_view text = *f.content;
      for (const std::string& r : r_sourced_paths(text))
        link_reference(f.id, r, c.files, edges, source_weight, reverse);
      // Decided once per fragment: a single setClass or setMethod gives all its linked calls the
      // S4 weight, plain function calls included.
      const bool s4 = kRSetClass->is_match(text) || kRSetMethod->is_match(text);
      for (const std::string& w : capture_group1_set(kRCall, text))
        if (!is_r_common_word(w) && !own.count(w))
          link_listed_lower(c.definitions, w, f.id, s4 ? s4_weight : fn_weight, reverse, edges);
    };
  });
}

std::vector<std::string> RLangEdgeBuilder::related_files(std::span<const std::string> changed,
                                                         std::span<const std::string> candidates, RepoRoot root,
                                                         const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_r_path, r_sourced_paths);
}

std::unique_ptr<EdgeBuilder> make_rlang_edge_builder() { return std::make_unique<RLangEdgeBuilder>(); }

}  // namespace quorvel
