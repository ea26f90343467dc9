/*
 * Finds the links of PHP code with patterns alone, without parsing it. For each fragment, build
 * takes quoted require paths to the file index, and use imports, inheritance lists and capitalised
 * words to the index of names that PHP fragments declare. The extractors return sets of short
 * names without namespaces, so an import of `App\User` and a class declared as `User` meet under
 * one key. For related files, just the require paths and use names count.
 */
#include "edges/semantic/php.h"

#include "edges/helpers_fanout.h"
#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

// Modifiers may be repeated and combined (final class, abstract class,
// final readonly class; public static function), also over line breaks.
const LineStartPattern kTypeDecl(
    "(?m)^\\s*(?:(?:abstract|final|readonly)\\s+)*(?:class|interface|trait|enum)\\s+([A-Z]\\w*)",
    "\\s*+(?:(?:abstract|final|readonly)\\s++)*+");
// The second string repeats the part before the keyword with possessive quantifiers. The two must
// list the same modifiers, so a word added to one has to be added to the other; the same holds for
// kTypeDecl. A closure has no name after `function` and gives no match.
const LineStartPattern kFunctionDecl(
    "(?m)^\\s*(?:(?:public|protected|private|static|abstract|final)\\s+)*function\\s+([a-zA-Z_]\\w*)",
    "\\s*+(?:(?:public|protected|private|static|abstract|final)\\s++)*+");
// Stops at the first character that is neither a word character nor a backslash: `use App\User as
// U` gives `App\User`, and the alias is dropped.
const LazyRegex kUse("(?m)^\\s*use\\s+([\\w\\\\]+)");
// The quote must follow the keyword and its blanks directly, so a path built from an expression,
// such as `__DIR__ . '/a.php'`, is not captured.
const LazyRegex kRequire("(?m)^\\s*(?:require_once|require|include_once|include)\\s+['\"]([^'\"\\r\\n]+)['\"]");
// The class takes in blanks and line breaks, so a list may span lines and ends at the first other
// character, usually "{". For the same reason a following `implements` falls inside the capture.
const LazyRegex kExtendsImplements("(?:extends|implements)\\s+([\\w\\\\,\\s]+)");
// A keyword inside an extends list starts another list (class A extends B
// implements C).
const LazyRegex kListKeyword("\\s(?:extends|implements)\\s");
// Matches any capitalised word, those in comments and strings included; a word becomes a link only
// through the index of declared names.
const LazyRegex kTypeRef("\\b([A-Z]\\w*)\\b");

// A name without a backslash comes back whole, and one that ends in a backslash gives an empty
// view. The result points into the argument's storage.
SV after_last_backslash(SV name) {
  const size_t slash = name.rfind('\\');
  return slash == SV::npos ? name : name.substr(slash + 1);
}

}  // namespace

bool is_php_path(std::string_view path) { return php_extensions().contains(lowercase_extension(path)); }

std::unordered_set<std::string> php_declared_names(std::string_view text) {
  // Type names must start with a capital here, function names need not. Both end up in one set, so
  // a class and a function of the same name count once.
  std::unordered_set<std::string> out = kTypeDecl.group1_set(text);
  out.merge(kFunctionDecl.group1_set(text));
  return out;
}

std::unordered_set<std::string> php_use_names(std::string_view text) {
  std::unordered_set<std::string> out;
  kUse->for_each(text, [&](const RegexMatch& m) {
    out.emplace(after_last_backslash(m.group(text, 1)));
    return true;
  });
  return out;
}

std::unordered_set<std::string> php_require_paths(std::string_view text) { return capture_group1_set(kRequire, text); }

std::unordered_set<std::string> php_inheritance_names(std::string_view text) {
  std::unordered_set<std::string> out;
  kExtendsImplements->for_each(text, [&](const RegexMatch& m) {
    // Padded so that a keyword at either end of the list is found too.
    std::string list(1, ' ');
    list += m.group(text, 1);
    list += ' ';
    std::string flat;
    size_t last = 0;
    // Turns each keyword into a comma so that one split serves both lists. `class A extends
    // \App\Base implements I, J {` captures `\App\Base implements I, J`, which becomes
    // `\App\Base,I, J` and yields `Base`, `I` and `J`.
    kListKeyword->for_each(list, [&](const RegexMatch& k) {
      flat.append(list, last, k.start() - last);
      flat += ',';
      last = k.end();
      return true;
    });
    // Copies what follows the last keyword, or the whole list when it holds none.
    flat.append(list, last);
    for (SV piece : split_every(flat, ',')) {
      const SV name = trim_whitespace(after_last_backslash(trim_whitespace(piece)));
      // Pieces between adjacent commas, or after a closing one, are blank and name nothing.
      if (!name.empty()) out.emplace(name);
    }
    return true;
  });
  return out;
}

EdgeMap PhpEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  // The weights are looked up in the outer lambda and copied into the inner one, which runs later,
  // after those locals are gone.
  return build_defined_name_edges(fragments, root, is_php_path, php_declared_names, [] {
    const double use_w = edge_type_weight("php_use").weight;
    const double require_w = edge_type_weight("php_require").weight;
    const double inheritance_w = edge_type_weight("php_inheritance").weight;
    const double type_w = edge_type_weight("php_type").weight;
    const double reverse = edge_type_weight("php_use").reverse_factor;
    return [=](const Fragment& f, const CaptureSet& own, const NameEdgeContext& c, EdgeMap& edges) {
      const SV text = fragment_text(f);
      // Paths are resolved against files, while the three loops after this one search declared
      // names.
      for (const std::string& path : php_require_paths(text))
        link_reference(f.id, path, c.files, edges, require_w, reverse);
      for (const std::string& name : php_use_names(text))
        link_listed_lower(c.definitions, name, f.id, use_w, reverse, edges);
      for (const std::string& name : php_inheritance_names(text))
        link_listed_lower(c.definitions, name, f.id, inheritance_w, reverse, edges);
      // This pass also sees the words that the use and inheritance passes took, so `extends Base`
      // looks `Base` up a second time with the type weight. Names in the fragment's own set are
      // left out here and in none of the passes above.
      for (const std::string& name : capture_group1_set(kTypeRef, text))
        if (!own.count(name)) link_listed_lower(c.definitions, name, f.id, type_w, reverse, edges);
    };
  });
}

std::vector<std::string> PhpEdgeBuilder::related_files(std::span<const std::string> changed,
                                                       std::span<const std::string> candidates, RepoRoot root,
                                                       const FileTextIndex* texts) const {
  return related_by_references(changed, candidates, root, texts, is_php_path,
                               [](std::string_view, std::string_view text, CaptureSet& out) {
                                 // Parents and capitalised words are not asked for, so a class
                                 // that is merely extended, with no use or require line, brings in
                                 // no related file.
                                 out.merge(php_require_paths(text));
                                 out.merge(php_use_names(text));
                               });
}

std::unique_ptr<EdgeBuilder> make_php_edge_builder() { return std::make_unique<PhpEdgeBuilder>(); }

}  // namespace quorvel
