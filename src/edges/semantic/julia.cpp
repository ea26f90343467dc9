// Julia edges and related files.
#include "edges/semantic/julia.h"

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/julia_internal.h"
#include "edges/weights.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

// The keyword of a using or import statement and the white space after it
// (line breaks too: the list may begin on the next line); the list is read
// line by line from there (`list_end`).
const LazyRegex kJuliaUsing(R"re((?m)^\s*using\s++)re");
const LazyRegex kJuliaImport(R"re((?m)^\s*import\s++)re");
// One line of a using or import list: names, dots, commas (and colons after
// import) and blanks.
const LazyRegex kJuliaUsingLine(R"re((?:[\w.,]|[^\S\n])*+)re", kRegexAnchored);
const LazyRegex kJuliaImportLine(R"re((?:[\w.,:]|[^\S\n])*+)re", kRegexAnchored);
const LazyRegex kJuliaInclude(R"re((?m)^\s*include\s*\(\s*['"]([^'"\r\n]+)['"])re");
const LazyRegex kJuliaStruct(R"re((?m)^\s*(?:mutable\s+)?struct\s+(\w+))re");
const LazyRegex kJuliaAbstractType(R"re((?m)^\s*abstract\s+type\s+(\w+))re");
const LazyRegex kJuliaFunction(R"re((?m)^\s*(?:function|macro)\s+(\w+))re");
const LazyRegex kJuliaShortFunction(R"re((?m)^(\w+)\s*\(.*\)\s*=)re");
const LazyRegex kJuliaTypeName(R"re(\b([A-Z]\w+)\b)re");

// Where the list that starts at `start` ends: at the first character that
// cannot be part of it, or at the first line feed that does not follow a
// comma (white space between them aside). Read a line at a time, so that a
// list ends at its line and the search for the next statement starts there,
// rather than every statement reading on to the end of the text.
size_t list_end(const LazyRegex& line, std::string_view text, size_t start) {
  bool after_comma = false;  // the last character other than white space is a comma
  size_t pos = start;
  while (true) {
    const std::optional<RegexMatch> m = line->find(text, pos);
    const size_t end = m ? m->end() : pos;
    if (const std::string_view piece = trim_trailing_whitespace(text.substr(pos, end - pos)); !piece.empty())
      after_comma = piece.back() == ',';
    pos = end;
    if (pos < text.size() && text[pos] == '\n' && after_comma) {
      ++pos;
      continue;
    }
    return pos;
  }
}

// The items of every list of one statement keyword: each statement split at
// commas, the names after a colon dropped, each item trimmed. The search
// resumes where the statement ends, so a statement on the next line is read
// too.
void insert_list_items(const LazyRegex& pattern, const LazyRegex& line, std::string_view text, CaptureSet& out) {
  size_t offset = 0;
  while (offset <= text.size()) {
    const std::optional<RegexMatch> m = pattern->find(text, offset);
    if (!m) return;
    const size_t start = m->end();
    const size_t end = list_end(line, text, start);
    const std::string_view list = text.substr(start, end - start);
    for (std::string_view item : split_every(list.substr(0, list.find(':')), ','))
      if (std::string_view name = trim_whitespace(item); !name.empty()) out.emplace(name);
    offset = end;
  }
}

}  // namespace

bool is_julia_path(std::string_view path) { return has_extension(path, {".jl"}); }

CaptureSet julia_defined_names(std::string_view text) {
  return capture_group1_union({&kJuliaStruct, &kJuliaAbstractType, &kJuliaFunction,
                                &kJuliaShortFunction}, text);
}

CaptureSet julia_references(std::string_view text) {
  CaptureSet out;
  insert_list_items(kJuliaUsing, kJuliaUsingLine, text, out);
  insert_list_items(kJuliaImport, kJuliaImportLine, text, out);
  insert_capture_group1(kJuliaInclude, text, out);
  return out;
}

EdgeMap JuliaEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  return build_defined_name_edges(fragments, root, is_julia_path, julia_defined_names, [] {
    const double using_weight = edge_type_weight("julia_using").weight;
    const double include_weight = edge_type_weight("julia_include").weight;
    const double type_weight = edge_type_weight("julia_type").weight;
    const double fn_weight = edge_type_weight("julia_fn").weight;
    const double reverse = edge_type_weight("julia_using").reverse_factor;
    return [=](const Fragment& f, const CaptureSet& own, const NameEdgeContext& c, EdgeMap& edges) {
      const std::string_view text = *f.content;
      const CaptureSet included = capture_group1_set(kJuliaInclude, text);
      for (const std::string& r : julia_references(text))
        link_reference(f.id, r, c.files, edges, included.count(r) ? include_weight : using_weight, reverse);
      for (const std::string& w : capture_group1_set(kJuliaTypeName, text))
        if (!own.count(w)) link_listed_lower(c.definitions, w, f.id, type_weight, reverse, edges);
      link_identifiers(f, own, c.definitions, fn_weight, reverse, edges);
    };
  });
}

std::vector<std::string> JuliaEdgeBuilder::related_files(std::span<const std::string> changed,
                                                         std::span<const std::string> candidates, RepoRoot root,
                                                         const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_julia_path, julia_references);
}

std::unique_ptr<EdgeBuilder> make_julia_edge_builder() { return std::make_unique<JuliaEdgeBuilder>(); }

}  // namespace quorvel
