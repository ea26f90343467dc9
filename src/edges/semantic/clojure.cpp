// Clojure edges and related files.
#include "edges/semantic/clojure.h"

#include "edges/helpers_references.h"
#include "edges/semantic/clojure_internal.h"
#include "edges/weights.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

const LazyRegex kClojureNs(R"re(\(ns\s+([\w.\-]+))re");
const LazyRegex kClojureRequire(R"re(:require\s*\[([^\]]+)\])re");
// The optional `:as` part consumes the alias together with its namespace: "app.db :as d" is one
// match with group 1 "app.db". Without it, "as" and "d" would match as namespaces of their own.
const LazyRegex kClojureLibspec(R"re(\[?([\w.\-]+)(?:\s+:as\s+(\w+))?)re");
const LazyRegex kClojureUse(R"re(:use\s*\[([^\]]+)\])re");
const LazyRegex kClojureImport(R"re(:import\s*\[([^\]]+)\])re");
const LazyRegex kClojureQualifiedCall(R"re(\(([\w.\-]+/[\w\-!?*+<>=]+))re");

constexpr std::string_view kClojureCommonWords =
    "if do let fn def defn defmacro when cond case loop recur throw try catch finally quote var ns require use "
    "import in-ns refer nil true false println pr prn str first rest cons conj assoc dissoc get count map filter "
    "reduce apply partial comp identity not";

bool is_common_word(std::string_view word) {
  // Built on the first call and kept for later ones. The views in the set need text that lives as
  // long, which the constant literal does.
  static const Immortal<std::unordered_set<std::string_view>> words(word_set(kClojureCommonWords));
  return words->count(word) > 0;
}

CaptureSet clojure_definitions(std::string_view text) { return capture_group1_set(kClojureDef, text); }

// The namespaces of the libspecs of every vector that `pattern` captures,
// each also by its last segment when `with_segment`.
void insert_libspecs(const LazyRegex& pattern, std::string_view text, bool with_segment, CaptureSet& out) {
  pattern->for_each(text, [&](const RegexMatch& m) {
    const std::string_view body = m.group(text, 1);
    // The inner matches are positions within `body`, so their groups must be read from `body`, not
    // from `text`.
    kClojureLibspec->for_each(body, [&](const RegexMatch& spec) {
      const std::string_view ns = spec.group(body, 1);
      out.emplace(ns);
      if (with_segment) out.emplace(after_last(ns, "."));
      return true;
    });
    return true;
  });
}

bool is_import_word_char(char32_t c) { return c == '.' || is_alphanumeric_cp(c); }

// `word` without the leading and trailing characters that are neither "."
// nor alphanumeric.
std::string_view trim_import_word(std::string_view word) {
  // `start` moves only past rejected characters, so it stops at the first one to keep. Stepping by
  // code point keeps a multi-byte letter whole.
  size_t start = 0;
  while (start < word.size()) {
    size_t next = start;
    if (is_import_word_char(next_code_point(word, next))) break;
    start = next;
  }
  // Starting `end` at `start` makes a word with nothing to keep come out empty, which the caller
  // skips.
  size_t end = start;
  for (size_t pos = start; pos < word.size();) {
    // `end` lands just past the last kept character, so punctuation inside the word survives:
    // "(java.util.Date)" gives start 1 and end 15, hence "java.util.Date", and "my-lib" keeps its
    // hyphen.
    if (is_import_word_char(next_code_point(word, pos))) end = pos;
  }
  return word.substr(start, end - start);
}

}  // namespace

bool is_clojure_path(std::string_view path) { return has_extension(path, {".clj", ".cljs", ".cljc", ".edn"}); }

// Only `:require` namespaces also add their last segment. An `:import` vector is split into words,
// so `[java.util Date]` adds "java.util" and "Date" separately.
CaptureSet clojure_required_namespaces(std::string_view text) {
  CaptureSet out;
  insert_libspecs(kClojureRequire, text, true, out);
  insert_libspecs(kClojureUse, text, false, out);
  kClojureImport->for_each(text, [&](const RegexMatch& m) {
    for (std::string_view word : split_whitespace(m.group(text, 1)))
      if (std::string_view name = trim_import_word(word); !name.empty()) out.emplace(name);
    return true;
  });
  return out;
}

// Works in two phases: the outer lambda indexes all Clojure fragments, then returns the lambda
// that links one fragment. The index must be complete first, since a fragment may refer to one
// that comes later. Both phases dereference `content`, so the fragments passed in must have it.
EdgeMap ClojureEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot root) const {
  return link_language_fragments(fragments, is_clojure_path, [&](std::span<const Fragment* const> clojure) {
    const double require_weight = edge_type_weight("clojure_require").weight;
    const double fn_weight = edge_type_weight("clojure_fn").weight;
    // Function links use this factor too, so changing it for clojure_require shifts both kinds of
    // edge.
    const double reverse = edge_type_weight("clojure_require").reverse_factor;
    struct Indexes {
      ReferenceIndex files;
      NameMap namespaces, definitions;
    };
    // Shared ownership keeps the indexes alive for the returned lambda, which outlives this scope;
    // its copies share one set of indexes.
    auto x = std::make_shared<Indexes>();
    x->files = build_file_name_index(fragments, root);
    for (const Fragment* f : clojure) {
      if (auto m = kClojureNs->find(*f->content)) {
        const std::string_view ns = m->group(*f->content, 1);
        // Filed under the last segment and the full name, both lower-cased: "App.Core" is found as
        // "core" and "app.core".
        x->namespaces[to_lower(after_last(ns, "."))].push_back(f->id);
        x->namespaces[to_lower(ns)].push_back(f->id);
      }
      index_names(x->definitions, clojure_definitions(*f->content), f->id);
    }
    // Has to follow the loop, because which fragments share a name is known only once all are
    // indexed.
    drop_ambiguous_names(x->namespaces);
    drop_ambiguous_names(x->definitions);
    return [=](const Fragment& f, EdgeMap& edges) {
      const std::string_view text = *f.content;
      const CaptureSet own = clojure_definitions(text);
      for (const std::string& r : clojure_required_namespaces(text)) {
        // Lookup goes by the lower-cased last segment, so "app.db" asks for "db". The file name
        // index is tried, with the name as written, only when no namespace has that key.
        const std::string key = to_lower(after_last(r, "."));
        if (x->namespaces.count(key))
          link_listed(x->namespaces, key, f.id, require_weight, reverse, edges);
        else
          link_reference(f.id, r, x->files, edges, require_weight, reverse);
      }
      CaptureSet called;
      kClojureQualifiedCall->for_each(text, [&](const RegexMatch& m) {
        // The qualifier is dropped: `(db/fetch` looks for a definition named "fetch", whichever
        // namespace holds it.
        called.emplace(after_last(m.group(text, 1), "/"));
        return true;
      });
      if (f.identifiers)
        for (std::string_view id : *f.identifiers) called.emplace(id);
      // Names the fragment defines itself are skipped, as are common core words, which would
      // otherwise link to any fragment defining the same name.
      for (const std::string& name : called)
        if (!own.count(name) && !is_common_word(name))
          link_listed_lower(x->definitions, name, f.id, fn_weight, reverse, edges);
    };
  });
}

std::vector<std::string> ClojureEdgeBuilder::related_files(std::span<const std::string> changed,
                                                           std::span<const std::string> candidates, RepoRoot root,
                                                           const FileTextIndex* texts) const {
  // Uses the same path test and reference extractor as `build`, so a change to either affects file
  // discovery and linking together.
  return related_by_references(changed, candidates, root, texts, is_clojure_path, clojure_required_namespaces);
}

std::unique_ptr<EdgeBuilder> make_clojure_edge_builder() { return std::make_unique<ClojureEdgeBuilder>(); }

}  // namespace quorvel
