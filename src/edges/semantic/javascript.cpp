// JavaScript/TypeScript specifiers, edges and related files.
#include "edges/semantic/javascript.h"

#include <algorithm>
#include <memory_resource>
#include <unordered_map>

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/javascript_internal.h"
#include "edges/weights.h"
#include "languages/languages.h"
#include "types/arena_texts.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

using SV = std::string_view;

const LazyRegex kDefinition(
    R"re((?m)^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?(?:function(?:\s*\*\s*|\s+)|(?:class|const|let|var|interface|type|enum)\s+)([A-Za-z_$]\w*))re");
const LazyRegex kCall(R"re(\b([A-Za-z_$]\w*)\s*\()re");
const LazyRegex kTypeName(R"re(\b([A-Z]\w*)\b)re");
const LazyRegex kExport(
    R"re((?m)^\s*export\s+(?:default\s+)?(?:async\s+)?(?:function(?:\s*\*\s*|\s+)|(?:class|const|let|var|interface|type|enum|abstract\s+class)\s+)([A-Za-z_$]\w*))re");
const LazyRegex kNamedImport(R"re((?m)import\s*\{([^}]+)\}\s*from)re");
// One group per form: import/export ... from, side-effect import, require,
// dynamic import. An import or export clause stops at ";", a quote, a
// parenthesis or the next import or export word, so it never runs into the
// next statement's string, and each stretch of text is scanned by one clause
// only (files of `export type` blocks without semicolons stay linear).
const LazyRegex kSpecifier(
    R"re(\b(?:import|export)\b(?:(?!\b(?:import|export)\b)[^;'"()])*?\bfrom\s*['"]([^'"\r\n]+)['"]|\bimport\s*['"]([^'"\r\n]+)['"]|\brequire\s*\(\s*['"]([^'"\r\n]+)['"]\s*\)|\bimport\s*\(\s*['"]([^'"\r\n]+)['"]\s*\))re");

constexpr SV kKeywordsText =
    "if for while return function class const let var new delete typeof instanceof void switch case break "
    "continue throw try catch finally yield async await import export default from require super this true false "
    "null undefined console Math Object Array String Number Boolean Error Promise Map Set Date JSON RegExp Symbol "
    "parseInt parseFloat setTimeout setInterval clearTimeout clearInterval";

constexpr SV kResolveExtensions[] = {".cts", ".js", ".jsx", ".tsx", ".ts", ".mts", ".cjs", ".mjs"};
constexpr SV kIndexFiles[] = {"index.ts", "index.tsx", "index.js", "index.jsx"};
constexpr double kImportWeight = 0.55;
constexpr double kReverseFactor = 0.5;
constexpr size_t kMaxDefinitionFiles = 8;
// An import links every fragment of the importer to every fragment of the
// imported file up to this many pairs; larger files are linked through their
// representatives, so two files of hundreds of fragments do not make a
// quadratic number of edges.
constexpr size_t kMaxImportPairs = 256;

const std::unordered_set<SV>& js_keywords() {
  static const Immortal<std::unordered_set<SV>> words(word_set(kKeywordsText));
  return *words;
}

// The name a Function fragment's label gives: before the first "[", after
// the last "." ("Cart.total[42]" -> "total"); a view of the label.
SV label_name(SV label) {
  label = label.substr(0, label.find('['));
  const size_t dot = label.rfind('.');
  return dot == SV::npos ? label : label.substr(dot + 1);
}

std::unordered_set<std::string> group1_set(const Regex& regex, SV text) {
  std::unordered_set<std::string> out;
  regex.for_each(text, [&](const RegexMatch& m) { return out.emplace(m.group(text, 1)), true; });
  return out;
}

// Group 1 of every match, added to `out` as views of `text`.
void insert_group1_views(const Regex& regex, SV text, std::pmr::unordered_set<SV>& out) {
  regex.for_each(text, [&](const RegexMatch& m) { return out.emplace(m.group(text, 1)), true; });
}


// Reads each related-files text once per call; the paths and texts are kept
// in the call's arena.
class TextMemo {
 public:
  TextMemo(const RelatedPaths& paths, std::pmr::memory_resource& arena)
      : paths_(paths), arena_(arena), texts_(arena_table<Table>(arena)) {}
  std::optional<SV> text(const RelatedPath& p) {
    auto it = texts_.find(p.rel);
    if (it == texts_.end()) {
      std::optional<SV> kept;
      // (An empty text is kept as "", not as a null view.)
      if (const SharedStr read = paths_.shared_text(p)) kept = read->empty() ? SV("") : keep_text(arena_, *read);
      it = texts_.emplace(keep_text(arena_, p.rel), kept).first;
    }
    return it->second;
  }

 private:
  using Table = std::pmr::unordered_map<SV, std::optional<SV>>;
  const RelatedPaths& paths_;
  std::pmr::memory_resource& arena_;
  Table& texts_;
};

}  // namespace

// {".ts", ".tsx", ".mts", ".cts"}: the files weighted with the TypeScript row.
static const std::unordered_set<std::string_view>& ts_extensions() {
  static const Immortal<std::unordered_set<SV>> set(word_set(".ts .tsx .mts .cts"));
  return *set;
}

bool is_js_like_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return js_ts_extensions().count(ext) > 0 || ext == ".vue" || ext == ".svelte";
}

std::unordered_set<std::string> js_import_specifiers(std::string_view text) {
  std::unordered_set<std::string> out;
  kSpecifier->for_each(text, [&](const RegexMatch& m) {
    for (size_t g = 1; g <= 4; ++g)
      if (m.has(g)) out.emplace(m.group(text, g));
    return true;
  });
  return out;
}

namespace {

// resolve_js_specifier over any set of paths that counts a std::string.
template <class Known>
std::optional<std::string> resolve_specifier(SV importer, SV specifier, const Known& known) {
  if (!specifier.starts_with('.')) return std::nullopt;
  std::vector<SV> segments = path_components(importer);
  if (segments.empty()) return std::nullopt;
  segments.pop_back();
  if (!segments.empty() && segments.front() == ".") segments.erase(segments.begin());
  for (SV piece : split_every(specifier, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (segments.empty() || segments.back() == "/") return std::nullopt;
      segments.pop_back();
      continue;
    }
    segments.push_back(piece);
  }
  std::string base;
  for (SV segment : segments) {
    if (!base.empty() && base.back() != '/') base += '/';
    base.append(segment);  // a leading "/" component stays the root
  }
  if (known.count(base)) return base;
  if (!base.empty()) {
    const size_t slash = base.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = base.rfind('.');
    const std::string stem = dot != std::string::npos && dot > name_start ? base.substr(0, dot) : base;
    for (SV ext : kResolveExtensions) {
      std::string candidate = stem + std::string(ext);
      if (known.count(candidate)) return candidate;
    }
  }
  for (SV index : kIndexFiles) {
    std::string candidate = base.empty() ? std::string(index) : base + "/" + std::string(index);
    if (known.count(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> resolve_js_specifier(std::string_view importer, std::string_view specifier,
                                                const std::unordered_set<std::string>& known) {
  return resolve_specifier(importer, specifier, known);
}

EdgeMap JavaScriptEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  const std::vector<const Fragment*> js = fragments_where(fragments, is_js_like_path);
  EdgeMap edges;
  if (js.empty()) return edges;
  const LanguageWeights& js_weights = language_weights("javascript");
  const LanguageWeights& ts_weights = language_weights("typescript");
  auto text_of = [](const Fragment& f) { return f.content ? SV(*f.content) : SV(); };

  // The tables by name and by path live in one arena and are never
  // destroyed: a stopped run on a huge change frees a few large blocks, not
  // several per fragment. They hold views of the fragments' texts and
  // pointers to the fragments, which outlive the call.
  Arena arena;
  using FragmentList = std::pmr::vector<const Fragment*>;
  auto& own = arena_table<std::pmr::vector<TextSet>>(arena);
  own.resize(js.size());
  // Name -> its defining fragments, pruned as add_pruned_name and
  // drop_crowded_names prune a name index.
  auto& definition_index = arena_table<std::pmr::unordered_map<SV, FragmentList>>(arena);
  auto& definition_files = arena_table<std::pmr::unordered_map<SV, TextSet>>(arena);
  for (size_t i = 0; i < js.size(); ++i) {
    const Fragment& f = *js[i];
    insert_group1_views(*kDefinition, text_of(f), own[i]);
    if (f.kind == FragmentKind::Function && f.label) {
      const SV name = label_name(*f.label);
      if (!name.empty()) own[i].insert(name);
    }
    for (const SV n : own[i]) {
      FragmentList& ids = definition_index[n];
      if (ids.size() <= kMaxNameFragments && (ids.empty() || !(ids.back()->id == f.id))) ids.push_back(&f);
      definition_files[n].insert(f.path());
    }
  }
  for (auto& [name, ids] : definition_index)
    if (too_many_fragments(ids, [](const Fragment* d) -> const FragmentId& { return d->id; })) ids.clear();

  const auto& keywords = js_keywords();
  FragmentPoller poller;
  for (size_t i = 0; i < js.size(); ++i) {
    if (poller.should_stop_at(i, edges)) return edges;
    const Fragment& f = *js[i];
    const LanguageWeights& w = ts_extensions().count(lowercase_extension(f.path())) ? ts_weights : js_weights;
    std::unordered_set<std::string> calls = group1_set(*kCall, text_of(f));
    std::erase_if(calls, [&](const std::string& n) { return keywords.count(n) > 0; });
    const std::unordered_set<std::string> types = group1_set(*kTypeName, text_of(f));
    using Group = std::pair<const std::unordered_set<std::string>*, double>;
    for (const auto& [names, weight] : {Group{&calls, w.call_weight}, Group{&types, w.type_weight}}) {
      for (const std::string& n : *names) {
        if (own[i].count(n)) continue;
        const auto* files = find_in(definition_files, n);
        if (files && files->size() > kMaxDefinitionFiles) continue;
        if (const auto* targets = find_in(definition_index, n))
          for (const Fragment* t : *targets)
            if (!(t->id == f.id)) add_edge_with_reverse(edges, f.id, t->id, weight, kReverseFactor);
      }
    }
  }

  // Normalised paths, kept in the arena.
  auto& keys = arena_table<std::pmr::vector<SV>>(arena);
  keys.resize(js.size());
  auto& fragments_by_path = arena_table<std::pmr::unordered_map<SV, FragmentList>>(arena);
  for (size_t i = 0; i < js.size(); ++i) {
    keys[i] = keep_text(arena, normalized_path(js[i]->path(), LeadingDot::Kept));
    fragments_by_path[keys[i]].push_back(js[i]);
  }
  auto& known_paths = arena_table<TextSet>(arena);
  for (const auto& [path, ids] : fragments_by_path) known_paths.insert(path);
  // Empty only for a stopped run (every file has one): nothing to link.
  const RepresentativeMap representatives = representative_fragment_by_path_refs(js, current_run());
  if (representatives.empty()) return edges;
  auto& js_paths = arena_table<std::pmr::unordered_map<SV, SV>>(arena);  // normalised path -> path as in the ids
  for (size_t i = 0; i < js.size(); ++i) js_paths.try_emplace(keys[i], js[i]->path());
  for (size_t i = 0; i < js.size(); ++i) {
    if (poller.should_stop_at(js.size() + i, edges)) return edges;
    for (const std::string& s : js_import_specifiers(text_of(*js[i]))) {
      if (!s.starts_with('.')) continue;
      const std::optional<std::string> r = resolve_specifier(keys[i], s, known_paths);
      if (!r || *r == keys[i]) continue;
      const FragmentList& from = fragments_by_path.at(keys[i]);
      const FragmentList& to = fragments_by_path.at(*r);
      auto link = [&](const FragmentId& a, const FragmentId& b) {
        if (!(a == b)) add_edge_with_reverse(edges, a, b, kImportWeight, kReverseFactor);
      };
      if (from.size() * to.size() <= kMaxImportPairs) {
        for (const Fragment* a : from)
          for (const Fragment* b : to) link(a->id, b->id);
        continue;
      }
      // Two large files: every fragment of each to the other's
      // representative, in place of every pair.
      const FragmentId& from_rep = representatives.at(js_paths.at(keys[i]));
      const FragmentId& to_rep = representatives.at(js_paths.at(*r));
      for (const Fragment* a : from) link(a->id, to_rep);
      for (const Fragment* b : to) link(from_rep, b->id);
    }
  }
  return edges;
}

std::vector<std::string> JavaScriptEdgeBuilder::related_files(std::span<const std::string> changed,
                                                              std::span<const std::string> candidates, RepoRoot root,
                                                              const FileTextIndex* texts) const {
  // Each test below counts a step, the ones over every name of the frontier
  // included.
  RelatedFilesStop stop;
  const RelatedPaths paths(root, texts);
  std::vector<RelatedPath> frontier;
  for (const std::string& c : changed) {
    if (stop.should_stop()) return {};
    if (is_js_like_path(c)) frontier.push_back(paths.make(c));
  }
  if (frontier.empty()) return {};
  // The tables by path and by name live in one arena and are never
  // destroyed: a stopped run on a huge change frees a few large blocks, not
  // several per file. Keys view the candidates' paths (`cands` outlives
  // them) or are kept in the arena.
  Arena arena;
  auto& changed_set = arena_table<TextSet>(arena);
  if (!keep_paths_unless_stopped(arena, changed_set, changed, [&](const std::string& c) { return paths.rel(c); }, stop))
    return {};
  const std::vector<RelatedPath> cands = paths.make_all(candidates, stop);
  if (stop.stopped()) return {};
  auto& candidate_by_rel = arena_table<std::pmr::unordered_map<SV, const RelatedPath*>>(arena);
  for (const RelatedPath& c : cands) {
    if (stop.should_stop()) return {};
    candidate_by_rel.try_emplace(c.rel, &c);
  }
  auto& candidate_set = arena_table<TextSet>(arena);
  for (const auto& [rel, c] : candidate_by_rel) {
    if (stop.should_stop()) return {};
    candidate_set.insert(rel);
  }
  TextMemo memo(paths, arena);

  auto& related = arena_table<TextSet>(arena);
  std::vector<std::string> out;
  for (int pass = 0; pass < 2 && !frontier.empty(); ++pass) {
    auto& match_names = arena_table<TextSet>(arena);
    for (const RelatedPath& p : frontier) {
      if (stop.should_stop()) return {};
      const std::string stem = to_lower(file_stem_string(p.rel));
      keep_in(arena, match_names, stem);
      const std::vector<SV> parts = path_components(p.rel);
      if (stem == "index" && parts.size() >= 2 && parts[parts.size() - 2] != "." && parts[parts.size() - 2] != "..")
        keep_in(arena, match_names, to_lower(parts[parts.size() - 2]));
      if (root) {
        const size_t dot = p.rel.rfind('.');
        const size_t slash = p.rel.rfind('/');
        const bool has_ext = dot != std::string::npos && (slash == std::string::npos ? dot > 0 : dot > slash + 1);
        keep_in(arena, match_names, has_ext ? SV(p.rel).substr(0, dot) : SV(p.rel));
      }
    }
    std::vector<const RelatedPath*> found;
    auto& found_set = arena_table<TextSet>(arena);  // views of the candidates' paths
    auto add = [&](const RelatedPath* c) {
      if (found_set.insert(c->rel).second) found.push_back(c);
    };
    auto open = [&](const RelatedPath& c) {
      return !changed_set.count(c.rel) && !related.count(c.rel) && !found_set.count(c.rel) && is_js_like_path(c.rel);
    };

    for (const RelatedPath& c : cands) {
      if (stop.should_stop()) return {};
      if (!open(c)) continue;
      const std::optional<SV> text = memo.text(c);
      if (!text) continue;
      for (const std::string& s : js_import_specifiers(*text)) {
        const std::string lowered = to_lower(s);
        const bool mentions = std::any_of(match_names.begin(), match_names.end(), [&](SV n) {
          return stop.should_stop() || (n.size() >= 3 && lowered.find(n) != std::string::npos);
        });
        if (mentions) {
          add(&c);
          break;
        }
      }
    }

    auto& exported = arena_table<TextSet>(arena);
    for (const RelatedPath& p : frontier) {
      if (stop.should_stop()) return {};
      if (const std::optional<SV> text = memo.text(p))
        for (const std::string& n : group1_set(*kExport, *text)) keep_in(arena, exported, to_lower(n));
    }
    if (!exported.empty()) {
      for (const RelatedPath& c : cands) {
        if (stop.should_stop()) return {};
        if (!open(c)) continue;
        const std::optional<SV> text = memo.text(c);
        if (!text) continue;
        bool hit = false;
        kNamedImport->for_each(*text, [&](const RegexMatch& m) {
          for (SV piece : split_every(m.group(*text, 1), ',')) {
            SV name = trim_whitespace(piece);
            name = trim_whitespace(name.substr(0, name.find(" as ")));
            if (!name.empty() && exported.count(to_lower(name))) hit = true;
          }
          return !hit;
        });
        if (hit) add(&c);
      }
    }

    for (const RelatedPath& f : frontier) {
      if (stop.should_stop()) return {};
      const std::optional<SV> text = memo.text(f);
      if (!text) continue;
      for (const std::string& s : js_import_specifiers(*text)) {
        if (!s.starts_with('.')) continue;
        const std::optional<std::string> r = resolve_specifier(f.rel, s, candidate_set);
        if (r && !changed_set.count(*r) && !related.count(*r)) add(candidate_by_rel.at(*r));
      }
    }

    std::vector<RelatedPath> next;
    for (const RelatedPath* c : found) {
      if (stop.should_stop()) return {};
      related.insert(c->rel);
      out.push_back(*c->given);
      if (is_js_like_path(c->rel)) next.push_back(*c);
    }
    frontier = std::move(next);
  }
  if (stop.stopped() || !sort_paths_by_components(out, stop)) return {};
  return out;
}

std::unique_ptr<EdgeBuilder> make_javascript_edge_builder() { return std::make_unique<JavaScriptEdgeBuilder>(); }

}  // namespace quorvel
