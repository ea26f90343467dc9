// Nim edges and related files.
#include "edges/semantic/nim.h"

#include "edges/helpers_references.h"
#include "edges/semantic/nim_internal.h"
#include "edges/weights.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

// Reads Nim text line by line with regular expressions and links fragments to the modules they
// import and to the routines and types they call or instantiate. Import lists need more than a
// pattern: they are split into items, each item is expanded into module paths, and the unwanted
// paths are erased at the end. build and related_files share that module scan and the same suffix
// list, so a change to either affects both.
const LazyRegex kNimImport(R"re((?m)^[ \t]*import[ \t]+([^\n#]+))re");
// Only the first group, the module path, is collected; the imported names after it are matched but
// dropped.
const LazyRegex kNimFromImport(R"re((?m)^\s*from\s+([\w/]+)\s+import\s+(.+))re");
const LazyRegex kNimInclude(R"re((?m)^\s*include\s+([\w/]+))re");
const LazyRegex kNimRoutine(R"re((?m)^\s*(?:proc|func|method|iterator|converter|template|macro)\s+(\w+))re");
// The optional star is the export mark and stays out of the name: an indented "Node* = ref object"
// yields Node.
const LazyRegex kNimType(R"re((?m)^\s+(\w+)\*?\s*=\s*(?:object|ref|enum|distinct|concept))re");
// The bracket alternative also takes generic instantiations such as Table[string, int], which
// yields Table.
const LazyRegex kNimCall(R"re(\b(\w+)\s*[\(\[])re");

// Words that may precede a parenthesis or bracket without being worth a link. Common built-in
// names such as echo and len are listed too, so calls to them are not linked even where a fragment
// defines that name.
constexpr std::string_view kNimKeywords =
    "if elif else when case of for while block break continue return result proc func method var let const type "
    "import from include export template macro iterator converter object ref ptr nil true false and or not xor "
    "div mod echo assert doAssert len add del new newSeq";

constexpr std::string_view kNimSuffixes[] = {".nim"};

bool is_nim_keyword(std::string_view word) {
  // Built once, on the first call. The set holds views, so the text they point into must outlive
  // it, as the constexpr literal does.
  static const Immortal<std::unordered_set<std::string_view>> words(word_set(kNimKeywords));
  return words->count(word) > 0;
}

// The items of an import list: split at the commas outside square brackets.
std::vector<std::string_view> import_items(std::string_view list) {
  // For "std/[os, strutils], foo" the first comma is seen at depth 1 and skipped, the second at
  // depth 0, giving "std/[os, strutils]" and " foo". Items are not trimmed here.
  std::vector<std::string_view> items;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '[') ++depth;
    if (list[i] == ']') --depth;
    if (list[i] == ',' && depth == 0) {
      items.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  // The tail has no closing comma, so it is added after the loop; an empty list or a trailing
  // comma gives an empty item.
  items.push_back(list.substr(start));
  return items;
}

// Turns one item into module paths: "std/[os, strutils]" has prefix "std/" and becomes std/os and
// std/strutils. An empty item is inserted as an empty name, which nim_imported_modules erases
// later.
void insert_import_item(std::string_view item, CaptureSet& out) {
  // Without an alias find returns npos, and substr then keeps the whole item.
  const size_t alias = item.find(" as ");
  const std::string_view p = trim_whitespace(item.substr(0, alias));
  const size_t open = p.find('[');
  if (open == std::string_view::npos) {
    out.emplace(p);
    return;
  }
  const std::string_view prefix = p.substr(0, open);
  std::string_view group = p.substr(open + 1);
  while (group.ends_with(']')) group.remove_suffix(1);
  for (std::string_view part : split_every(group, ',')) {
    std::string name(prefix);
    name += trim_whitespace(part);
    out.insert(std::move(name));
  }
}

// Decodes a whole code point rather than testing a byte, so a non-ASCII capital can count as well.
bool starts_upper(std::string_view name) {
  size_t pos = 0;
  return !name.empty() && is_upper_cp(next_code_point(name, pos));
}

}  // namespace

bool is_nim_path(std::string_view path) { return has_extension(path, {".nim", ".nims"}); }

CaptureSet nim_defined_names(std::string_view text) {
  return capture_group1_union({&kNimRoutine, &kNimType}, text);
}

CaptureSet nim_imported_modules(std::string_view text) {
  CaptureSet out;
  kNimImport->for_each(text, [&](const RegexMatch& m) {
    for (std::string_view item : import_items(trim_whitespace(m.group(text, 1)))) insert_import_item(item, out);
    return true;
  });
  insert_capture_group1(kNimFromImport, text, out);
  insert_capture_group1(kNimInclude, text, out);
  // Must follow all three scans, since from and include lines can also name std/ or pkg/ paths.
  std::erase_if(out, [](const std::string& r) { return r.empty() || r.starts_with("std/") || r.starts_with("pkg/"); });
  return out;
}

EdgeMap NimEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  return build_defined_name_edges(fragments, root, is_nim_path, nim_defined_names, [] {
    const double import_weight = edge_type_weight("nim_import").weight;
    const double type_weight = edge_type_weight("nim_type").weight;
    const double fn_weight = edge_type_weight("nim_fn").weight;
    const double reverse = edge_type_weight("nim_import").reverse_factor;
    return [=](const Fragment& f, const CaptureSet& own, const NameEdgeContext& c, EdgeMap& edges) {
      const std::string_view text = *f.content;
      for (const std::string& r : nim_imported_modules(text))
        link_resolved_paths(f.id, r, kNimSuffixes, c.files, import_weight, reverse, edges);
      // A capital first letter picks the weight: Node( is linked as a type, parse( as a function.
      for (const std::string& name : capture_group1_set(kNimCall, text))
        if (!own.count(name) && !is_nim_keyword(name))
          link_listed_lower(c.definitions, name, f.id, starts_upper(name) ? type_weight : fn_weight, reverse, edges);
    };
  });
}

std::vector<std::string> NimEdgeBuilder::related_files(std::span<const std::string> changed,
                                                       std::span<const std::string> candidates, RepoRoot root,
                                                       const FileTextIndex* texts) const {
  return related_by_resolved_paths(changed, candidates, root, texts, is_nim_path, nim_imported_modules,
                                   kNimSuffixes);
}

std::unique_ptr<EdgeBuilder> make_nim_edge_builder() { return std::make_unique<NimEdgeBuilder>(); }

}  // namespace quorvel
