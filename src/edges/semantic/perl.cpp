// Perl edges and related files.
#include "edges/semantic/perl.h"

#include "edges/helpers_references.h"
#include "edges/semantic/perl_internal.h"
#include "edges/weights.h"
#include "util/immortal.h"
#include "util/paths.h"

namespace quorvel {

namespace {

const LazyRegex kPerlUse(R"re((?m)^\s*use\s+([\w:]+))re");
// The two alternatives have a group each: group 1 is a quoted file, group 2 a bare module name. In
// a match one of them takes no part, which insert_groups allows for.
const LazyRegex kPerlRequire(R"re((?m)^\s*require\s+(?:['"]([^'"\r\n]+)['"]|([\w:]+)))re");
const LazyRegex kPerlPackage(R"re((?m)^\s*package\s+([\w:]+))re");
// The lazy `.*?` skips options and stops at the first quoted name: `use parent -norequire,
// 'My::Base'` gives `My::Base`.
const LazyRegex kPerlParent(
    R"re((?m)(?:use\s+(?:parent|base)\s+.*?['"]([\w:]+)['"]|@ISA\s*=.*?['"]([\w:]+)['"]))re");
// Group 2, the method, is the one build uses; `$self->save` gives `save`, whatever the receiver
// is.
const LazyRegex kPerlMethodCall(R"re(\b(\w+)->(\w+))re");

// Separated by blanks and compared as whole names, so `Carp` is left out of the used modules while
// `Carp::Heavy` is not.
constexpr std::string_view kPerlPragmas =
    "strict warnings utf8 lib constant vars feature Exporter Carp Data::Dumper File::Basename";

// The packages (their last "::" segment) and subs a text defines.
CaptureSet perl_defined_names(std::string_view text) {
  CaptureSet out = capture_group1_set(kPerlSub, text);
  kPerlPackage->for_each(text, [&](const RegexMatch& m) {
    // `package My::Util` is stored as `Util`, the same short form that build uses when it looks up
    // parents. Subs and packages share this one set of names.
    out.emplace(after_last(m.group(text, 1), "::"));
    return true;
  });
  return out;
}

// The subs without the packages; build hands this function to the shared routine beside
// perl_defined_names.
CaptureSet perl_subs(std::string_view text) { return capture_group1_set(kPerlSub, text); }

// Inserts every group of a match that took part.
void insert_groups(const LazyRegex& pattern, std::string_view text, CaptureSet& out, bool last_segment) {
  pattern->for_each(text, [&](const RegexMatch& m) {
    // Both patterns passed in, kPerlRequire and kPerlParent, have exactly two groups; a pattern
    // with more would need a higher bound. The test for a group's presence is needed because just
    // one alternative matches at a time.
    for (size_t g = 1; g <= 2; ++g)
      if (m.has(g)) out.emplace(last_segment ? after_last(m.group(text, g), "::") : m.group(text, g));
    return true;
  });
}

}  // namespace

bool is_perl_path(std::string_view path) { return has_extension(path, {".pl", ".pm", ".t"}); }

// The 11 pragmas and common modules that use lines never report.
static bool is_perl_pragma(std::string_view name) {
  // Built on the first call and then reused. The views in it point into the constant word list,
  // which lives as long as the program.
  static const Immortal<std::unordered_set<std::string_view>> words(word_set(kPerlPragmas));
  return words->count(name) > 0;
}

CaptureSet perl_used_modules(std::string_view text) {
  CaptureSet out;
  kPerlUse->for_each(text, [&](const RegexMatch& m) {
    if (!is_perl_pragma(m.group(text, 1))) out.emplace(m.group(text, 1));
    return true;
  });
  insert_groups(kPerlRequire, text, out, false);
  return out;
}

EdgeMap PerlEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  // The outer lambda looks the weights up and returns the lambda that handles a fragment. That one
  // captures by value, because the outer lambda's locals are gone by the time it runs.
  return build_defined_name_edges(fragments, root, is_perl_path, perl_defined_names, perl_subs, [] {
    const double use_weight = edge_type_weight("perl_use").weight;
    const double fn_weight = edge_type_weight("perl_fn").weight;
    const double method_weight = edge_type_weight("perl_method").weight;
    const double parent_weight = edge_type_weight("perl_inheritance").weight;
    // One reverse factor, that of perl_use, applies to the links of all four kinds.
    const double reverse = edge_type_weight("perl_use").reverse_factor;
    return [=](const Fragment& f, const CaptureSet& own, const NameEdgeContext& c, EdgeMap& edges) {
      const std::string_view text = *f.content;
      for (const std::string& module : perl_used_modules(text))
        link_reference(f.id, after_last(module, "::"), c.files, edges, use_weight, reverse);
      CaptureSet parents;
      // Reduced to the last segment to agree with the definitions: `My::Base` is looked up as
      // `Base`.
      insert_groups(kPerlParent, text, parents, true);
      for (const std::string& parent : parents)
        link_listed_lower(c.definitions, parent, f.id, parent_weight, reverse, edges);
      CaptureSet methods;
      kPerlMethodCall->for_each(text, [&](const RegexMatch& m) {
        methods.emplace(m.group(text, 2));
        return true;
      });
      // Names in the fragment's own set are skipped here, while the parents above are looked up
      // without that test.
      for (const std::string& method : methods)
        if (!own.count(method)) link_listed_lower(c.definitions, method, f.id, method_weight, reverse, edges);
      link_identifiers(f, own, c.definitions, fn_weight, reverse, edges);
    };
  });
}

std::vector<std::string> PerlEdgeBuilder::related_files(std::span<const std::string> changed,
                                                        std::span<const std::string> candidates, RepoRoot root,
                                                        const FileTextIndex* texts) const {
  // The modules go in as written, `My::Util` and not `Util`, unlike in build, which shortens them
  // before it links.
  return related_by_references(changed, candidates, root, texts, is_perl_path, perl_used_modules);
}

std::unique_ptr<EdgeBuilder> make_perl_edge_builder() { return std::make_unique<PerlEdgeBuilder>(); }

}  // namespace quorvel
