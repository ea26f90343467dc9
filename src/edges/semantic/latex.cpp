// LaTeX edges and related files.
#include "edges/semantic/latex.h"

#include "edges/helpers_references.h"
#include "edges/weights.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

const LazyRegex LATEX_INPUT_REGEX(R"re(\\(?:input|include)\{([^{}]+)\})re");
const LazyRegex LATEX_USEPACKAGE_REGEX(R"re(\\usepackage(?:\[.*?\])?\{([^{}]+)\})re");
const LazyRegex LATEX_BIBLIOGRAPHY_REGEX(R"re(\\(?:bibliography|addbibresource)\{([^{}]+)\})re");
const LazyRegex LATEX_SUBFILE_REGEX(R"re(\\(?:subfile|subimport\{[^{}]*\})\{([^{}]+)\})re");

// The trimmed, non-empty items of every list that a pattern captures.
CaptureSet list_items(const LazyRegex& pattern, std::string_view text) {
  CaptureSet out;
  pattern->for_each(text, [&](const RegexMatch& m) {
    for (std::string_view item : split_every(m.group(text, 1), ','))
      if (std::string_view name = trim_whitespace(item); !name.empty()) out.emplace(name);
    return true;
  });
  return out;
}

CaptureSet document_references(std::string_view text) {
  return capture_group1_union({&LATEX_INPUT_REGEX, &LATEX_SUBFILE_REGEX}, text);
}

}  // namespace

bool is_latex_path(std::string_view path) { return has_extension(path, {".tex", ".sty", ".cls", ".bib"}); }

CaptureSet latex_references(std::string_view text) {
  CaptureSet out = document_references(text);
  out.merge(list_items(LATEX_USEPACKAGE_REGEX, text));
  out.merge(list_items(LATEX_BIBLIOGRAPHY_REGEX, text));
  return out;
}

EdgeMap LatexEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  return link_language_fragments(fragments, is_latex_path, [&](std::span<const Fragment* const>) {
    const double input_weight = edge_type_weight("latex_input").weight;
    const double package_weight = edge_type_weight("latex_package").weight;
    const double bib_weight = edge_type_weight("latex_bib").weight;
    const double reverse = edge_type_weight("latex_input").reverse_factor;
    auto files = std::make_shared<const ReferenceIndex>(build_file_name_index(fragments, root));
    return [=](const Fragment& f, EdgeMap& edges) {
      const std::string& text = *f.content;
      const std::pair<CaptureSet, double> kinds[] = {
          {document_references(text), input_weight},
          {list_items(LATEX_USEPACKAGE_REGEX, text), package_weight},
          {list_items(LATEX_BIBLIOGRAPHY_REGEX, text), bib_weight},
      };
      for (const auto& [references, weight] : kinds)
        for (const std::string& r : references) link_reference(f.id, r, *files, edges, weight, reverse);
    };
  });
}

std::vector<std::string> LatexEdgeBuilder::related_files(std::span<const std::string> changed,
                                                         std::span<const std::string> candidates, RepoRoot root,
                                                         const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_latex_path, latex_references);
}

std::unique_ptr<EdgeBuilder> make_latex_edge_builder() { return std::make_unique<LatexEdgeBuilder>(); }

}  // namespace quorvel
