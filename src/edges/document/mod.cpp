#include "edges/document/mod.h"

#include <algorithm>
#include <cstring>
#include <memory_resource>
#include <unordered_map>
#include <vector>

#include "edges/document/mod_internal.h"
#include "edges/weights.h"
#include "types/arena_texts.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

const LazyRegex kHeadingMarkerRegex(R"(^#+\s*)");
const LazyRegex kAnchorLinkRegex(R"(\[.*?\]\(#([^)\r\n]+)\))");
const LazyRegex kCitationRegex(R"(\[@([^\]]+)\])");

std::string_view content_of(const Fragment& f) { return f.content ? std::string_view(*f.content) : std::string_view(); }

// Whether `text` holds `needle` (the C library's search, far quicker than a
// scan for the needle's first byte when that byte is common, as "[" is).
bool holds_text(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// The first line of a text: before the first line feed (a carriage return
// right before it dropped), or the whole text.
std::string_view first_line(std::string_view text) {
  const size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}


// The slug a section is indexed under: its first line without the heading
// marker, trimmed.
std::string section_slug(std::string_view content) {
  std::string_view line = first_line(content);
  if (auto m = kHeadingMarkerRegex->find(line)) {
    if (m->start() == 0) line = line.substr(m->end());
  }
  return heading_slug(trim_whitespace(line));
}

// Line numbers treat 0 as line 1.
uint32_t start_line_of(const Fragment& f) { return std::max<uint32_t>(f.id.start_line, 1); }

}  // namespace

std::string heading_slug(std::string_view text) {
  const std::string lower = to_lower(text);
  std::string out;
  out.reserve(lower.size());
  size_t pos = 0;
  while (pos < lower.size()) {
    const char32_t cp = next_code_point(lower, pos);
    if (cp == U'-' || is_alphanumeric_cp(cp)) {
      append_utf8(out, cp);
    } else if (cp == U'_' || is_whitespace_cp(cp)) {
      out.push_back('-');
    }
  }
  const size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return {};
  const size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

// ---- Document structure ----

std::string DocumentStructureEdgeBuilder::name() const {
  return builder_name_from_type("DocumentStructureEdgeBuilder");
}

EdgeMap DocumentStructureEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  EdgeMap edges;
  const EdgeTypeWeight& w = edge_type_weight("doc_structure");
  // The sections by file live in an arena: a build stopped on a huge change
  // frees a few large blocks, not a node and a list per file.
  Arena arena;
  auto& by_file =
      arena_table<std::pmr::unordered_map<std::string_view, std::pmr::vector<const Fragment*>>>(arena);
  for (const Fragment& f : fragments) {
    if (f.kind == FragmentKind::Section || f.kind == FragmentKind::Chunk) by_file[f.path()].push_back(&f);
  }
  for (auto& [path, list] : by_file) {
    if (list.size() < 2) continue;
    std::stable_sort(list.begin(), list.end(),
                     [](const Fragment* a, const Fragment* b) { return start_line_of(*a) < start_line_of(*b); });
    for (size_t k = 1; k < list.size(); ++k) {
      add_edge_with_reverse(edges, list[k - 1]->id, list[k]->id, w.weight, w.reverse_factor);
    }
  }
  return edges;
}

// ---- Anchor links ----

std::string AnchorLinkEdgeBuilder::name() const { return builder_name_from_type("AnchorLinkEdgeBuilder"); }

EdgeMap AnchorLinkEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  EdgeMap edges;
  const EdgeTypeWeight& w = edge_type_weight("anchor_link");
  // One heading index over every file; the first section with a slug keeps it.
  // In an arena, the slugs kept there: a stopped build frees a few large
  // blocks, not a node and a slug per heading.
  Arena arena;
  auto& headings = arena_table<std::pmr::unordered_map<std::string_view, const FragmentId*>>(arena);
  for (const Fragment& f : fragments) {
    if (f.kind != FragmentKind::Section) continue;
    const std::string slug = section_slug(content_of(f));
    if (!slug.empty() && !headings.count(slug)) headings.try_emplace(keep_text(arena, slug), &f.id);
  }
  if (headings.empty()) return edges;
  for (const Fragment& f : fragments) {
    const std::string_view content = content_of(f);
    // Every link holds "](#": most texts hold none and skip the pattern.
    if (!holds_text(content, "](#")) continue;
    kAnchorLinkRegex->for_each(content, [&](const RegexMatch& m) {
      auto it = headings.find(heading_slug(m.group(content, 1)));
      if (it != headings.end() && !(*it->second == f.id)) {
        add_edge_with_reverse(edges, f.id, *it->second, w.weight, w.reverse_factor);
      }
      return true;
    });
  }
  return edges;
}

// ---- Citations ----

std::string CitationEdgeBuilder::name() const { return builder_name_from_type("CitationEdgeBuilder"); }

EdgeMap CitationEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  EdgeMap edges;
  const double w = edge_type_weight("citation").weight;
  // Key as written -> every citing fragment, one entry per citation.
  // In an arena, the keys viewing the fragments' contents: a stopped build
  // frees a few large blocks, not a node and a list per key.
  Arena arena;
  auto& occurrences =
      arena_table<std::pmr::unordered_map<std::string_view, std::pmr::vector<const FragmentId*>>>(arena);
  for (const Fragment& f : fragments) {
    const std::string_view content = content_of(f);
    // Every citation holds "[@": most texts hold none and skip the pattern.
    if (!holds_text(content, "[@")) continue;
    kCitationRegex->for_each(content, [&](const RegexMatch& m) {
      occurrences[m.group(content, 1)].push_back(&f.id);
      return true;
    });
  }
  // A star from the first citation: later citations are not joined to each
  // other. Both directions carry the full weight.
  for (const auto& [key, ids] : occurrences) {
    for (size_t k = 1; k < ids.size(); ++k) {
      add_edge_keep_max(edges, *ids[0], *ids[k], w);
      add_edge_keep_max(edges, *ids[k], *ids[0], w);
    }
  }
  return edges;
}

std::unique_ptr<EdgeBuilder> make_document_structure_edge_builder() {
  return std::make_unique<DocumentStructureEdgeBuilder>();
}
std::unique_ptr<EdgeBuilder> make_anchor_link_edge_builder() { return std::make_unique<AnchorLinkEdgeBuilder>(); }
std::unique_ptr<EdgeBuilder> make_citation_edge_builder() { return std::make_unique<CitationEdgeBuilder>(); }

}  // namespace quorvel
