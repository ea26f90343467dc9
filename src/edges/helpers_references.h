#pragma once
// What the name-and-reference builders (Haskell, OCaml, Elixir, Erlang,
// Clojure, Julia, Nim, R, Lua, Perl, shell, Zig, Nix, LaTeX) share: the
// weights of their edge kinds read once per build, the defined-name index
// with its fan-out cap and its linking, and their two kinds of related-files
// operation (referenced names matched against the candidates' paths, and
// references resolved as paths relative to the changed file).
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "edges/base.h"
#include "edges/helpers_fanout.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/capture_sets.h"
#include "util/paths.h"

namespace quorvel {

// A name defined in more files than this links to none of them: a name that
// common says nothing about which definition a use means, and linking every
// use to every definition would grow as their product.
inline constexpr size_t kMaxNameFiles = 8;

// Empties the list of every name of `index` whose fragments lie in more than
// `max_files` distinct files or are more than kMaxNameFragments distinct
// fragments (helpers_fanout.h; the name stays, known but linking none).
void drop_ambiguous_names(NameMap& index, size_t max_files = kMaxNameFiles);
// The same with the bound on fragments alone, for the builders that link a
// name however many files define it.
void drop_crowded_names(NameMap& index);

// Lists `id` under `key` in an index that drop_ambiguous_names will prune,
// where the fragments are added in turn: once per fragment, and not past the
// kMaxNameFragments + 1 distinct fragments that already drop the name (nested
// definitions list each name under every enclosing fragment).
void add_pruned_name(NameMap& index, std::string key, const FragmentId& id);

// Links `source` to every fragment listed under `key` (looked up as given)
// other than itself.
void link_listed(const NameMap& index, const std::string& key, const FragmentId& source, double weight,
                 double reverse_factor, EdgeMap& edges);
// The same with `name` lower-cased first.
void link_listed_lower(const NameMap& index, std::string_view name, const FragmentId& source, double weight,
                       double reverse_factor, EdgeMap& edges);

// Links `source` to the fragments that define one of its identifiers (lower
// case, at least 2 bytes), except those in `own` (the names the fragment
// defines itself, as written).
void link_identifiers(const Fragment& source, const CaptureSet& own, const NameMap& definitions, double weight,
                      double reverse_factor, EdgeMap& edges);

// The walk of every builder here: nothing (no weight read, no index built)
// without a fragment of the language; else `prepare` (given the language's
// fragments, in input order) reads the weights, builds the indexes and gives
// the linker of one fragment, which runs on each of them in order, the run
// polled as it goes (a stop returns the edges so far).
template <class Prepare>
EdgeMap link_language_fragments(std::span<const Fragment> fragments, bool (*is_language)(std::string_view),
                                Prepare&& prepare) {
  const std::vector<const Fragment*> language = fragments_where(fragments, is_language);
  EdgeMap edges;
  if (language.empty()) return edges;
  auto link = prepare(std::span<const Fragment* const>(language));
  FragmentPoller poller;
  for (size_t i = 0; i < language.size(); ++i) {
    if (poller.should_stop_at(i, edges)) return edges;
    link(*language[i], edges);
  }
  return edges;
}

// The walk of the builders whose definitions are one set per fragment: the
// file index covers all fragments, the definition index the language's
// fragments (names `defined` finds, ambiguous ones dropped), and the linker
// that `make_linker` gives (after reading the weights) gets each fragment
// with its own names (`own`, by default the defined ones).
struct NameEdgeContext {
  ReferenceIndex files;
  NameMap definitions;
};
template <class Defined, class Own, class MakeLinker>
EdgeMap build_defined_name_edges(std::span<const Fragment> fragments, RepoRoot root,
                                 bool (*is_language)(std::string_view), Defined&& defined, Own&& own,
                                 MakeLinker&& make_linker) {
  return link_language_fragments(fragments, is_language, [&](std::span<const Fragment* const> language) {
    auto link = make_linker();
    auto context = std::make_shared<NameEdgeContext>(NameEdgeContext{build_file_name_index(fragments, root), {}});
    for (const Fragment* f : language) index_names(context->definitions, defined(*f->content), f->id);
    drop_ambiguous_names(context->definitions);
    return [link, context, &own](const Fragment& f, EdgeMap& edges) {
      link(f, own(*f.content), *context, edges);
    };
  });
}
template <class Defined, class MakeLinker>
EdgeMap build_defined_name_edges(std::span<const Fragment> fragments, RepoRoot root,
                                 bool (*is_language)(std::string_view), Defined&& defined,
                                 MakeLinker&& make_linker) {
  return build_defined_name_edges(fragments, root, is_language, defined, defined, make_linker);
}

// Adds to `out` the references of one changed file: its path and its text.
using ReferenceCollector = std::function<void(std::string_view path, std::string_view text, CaptureSet& out)>;

// Related files by referenced names: the changed paths that `is_language`
// keeps are read (known texts first, then the thread's source store); the
// collector gathers the references of each into one set; the answer is
// `resolve_related_files` of that set, in the caller's spelling of the
// candidates. Paths may be repository-relative or joined to the root; both
// answer alike. Both operations here relate nothing once the thread's run
// stops meanwhile (RelatedFilesStop).
std::vector<std::string> related_by_references(std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root,
                                               const FileTextIndex* texts,
                                               const std::function<bool(std::string_view)>& is_language,
                                               const ReferenceCollector& collect);

// The same with the references of each text given by `references`.
std::vector<std::string> related_by_references(std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root,
                                               const FileTextIndex* texts,
                                               const std::function<bool(std::string_view)>& is_language,
                                               CaptureSet (*references)(std::string_view));

// Related files by resolved paths: for every changed file of the language and
// every reference of its text, the candidate paths of the reference (relative
// to the file's directory, then to the root, each with every suffix) are
// tried in order against the candidates' repository-relative paths, compared
// lower-cased; the first hit is taken unless it is a changed file or already
// taken. Answers follow the changed files' order.
std::vector<std::string> related_by_resolved_paths(std::span<const std::string> changed,
                                                   std::span<const std::string> candidates, RepoRoot root,
                                                   const FileTextIndex* texts,
                                                   const std::function<bool(std::string_view)>& is_language,
                                                   const std::function<CaptureSet(std::string_view)>& references,
                                                   std::span<const std::string_view> suffixes);

// The text after the last occurrence of `separator` (the whole text without
// one).
std::string_view after_last(std::string_view text, std::string_view separator);

}  // namespace quorvel
