// LaTeX edges and related files.
#include "edges/semantic/latex.h"

#include <optional>

#include "edges/helpers_references.h"
#include "edges/semantic/latex_internal.h"
#include "edges/weights.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

const LazyRegex kLatexInput(R"re(\\(?:input|include)\{([^{}]+)\})re");
const LazyRegex kLatexBibliography(R"re(\\(?:bibliography|addbibresource)\{([^{}]+)\})re");
const LazyRegex kLatexSubfile(R"re(\\(?:subfile|subimport\{[^{}]*\})\{([^{}]+)\})re");

void add_list_items(std::string_view list, CaptureSet& out) {
  for (std::string_view item : split_every(list, ','))
    if (std::string_view name = trim_whitespace(item); !name.empty()) out.emplace(name);
}

// The trimmed, non-empty items of every list that a pattern captures.
CaptureSet list_items(const LazyRegex& pattern, std::string_view text) {
  CaptureSet out;
  pattern->for_each(text, [&](const RegexMatch& m) {
    add_list_items(m.group(text, 1), out);
    return true;
  });
  return out;
}

// The brace-free list of a "{list}" at `at`, when one is there.
std::optional<std::string_view> braced_list(std::string_view text, size_t at) {
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  const size_t close = text.find_first_of("{}", at + 1);
  if (close == std::string_view::npos || text[close] != '}' || close == at + 1) return std::nullopt;
  return text.substr(at + 1, close - at - 1);
}

// The first position at or after `from` that satisfies a test, remembered
// between calls whose `from` never decreases: a scan never covers a position
// twice.
class NextPosition {
 public:
  template <class Find>
  size_t at_or_after(size_t from, Find&& find) {
    if (!known_ || from < from_ || (found_ != std::string_view::npos && found_ < from)) {
      from_ = from;
      found_ = find(from);
      known_ = true;
    }
    return found_;
  }

 private:
  bool known_ = false;
  size_t from_ = 0;
  size_t found_ = std::string_view::npos;
};

// The package lists of every "\usepackage[options]{list}" and
// "\usepackage{list}", matched as the pattern
// \\usepackage(?:\[.*?\])?\{([^{}]+)\} matches them, in one pass: the options
// end at the first ']' of their line that a braced list follows. (The
// pattern tries every ']' to the end of the line again from each
// "\usepackage[", so a line of unclosed openers took time with the square of
// its length.)
CaptureSet package_lists(std::string_view text) {
  static constexpr std::string_view kCommand = "\\usepackage";
  CaptureSet out;
  NextPosition closer, newline;
  auto find_closer = [&](size_t from) {
    for (size_t q = text.find(']', from); q != std::string_view::npos; q = text.find(']', q + 1))
      if (braced_list(text, q + 1)) return q;
    return std::string_view::npos;
  };
  auto find_newline = [&](size_t from) { return text.find('\n', from); };
  size_t pos = 0;
  for (size_t at = text.find(kCommand); at != std::string_view::npos; at = text.find(kCommand, pos)) {
    const size_t after = at + kCommand.size();
    size_t list_at = after;
    if (after < text.size() && text[after] == '[') {
      const size_t q = closer.at_or_after(after + 1, find_closer);
      if (q != std::string_view::npos && q < newline.at_or_after(after + 1, find_newline)) list_at = q + 1;
    }
    if (std::optional<std::string_view> list = braced_list(text, list_at)) {
      add_list_items(*list, out);
      pos = list_at + list->size() + 2;
    } else {
      pos = at + 1;
    }
  }
  return out;
}

CaptureSet document_references(std::string_view text) {
  return capture_group1_union({&kLatexInput, &kLatexSubfile}, text);
}

}  // namespace

bool is_latex_path(std::string_view path) { return has_extension(path, {".tex", ".sty", ".cls", ".bib"}); }

CaptureSet latex_references(std::string_view text) {
  CaptureSet out = document_references(text);
  out.merge(package_lists(text));
  out.merge(list_items(kLatexBibliography, text));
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
      const std::string_view text = *f.content;
      const std::pair<CaptureSet, double> kinds[] = {
          {document_references(text), input_weight},
          {package_lists(text), package_weight},
          {list_items(kLatexBibliography, text), bib_weight},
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
