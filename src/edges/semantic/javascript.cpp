// JavaScript/TypeScript specifiers, edges and related files.
#include "edges/semantic/javascript.h"

#include <algorithm>
#include <unordered_map>

#include "edges/helpers_references.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/javascript_internal.h"
#include "edges/weights.h"
#include "languages/languages.h"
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
// the last "." ("Cart.total[42]" -> "total").
std::string label_name(SV label) {
  label = label.substr(0, label.find('['));
  const size_t dot = label.rfind('.');
  return std::string(dot == SV::npos ? label : label.substr(dot + 1));
}

std::unordered_set<std::string> group1_set(const Regex& regex, SV text) {
  std::unordered_set<std::string> out;
  regex.for_each(text, [&](const RegexMatch& m) { return out.emplace(m.group(text, 1)), true; });
  return out;
}

// Reads each related-files text once per call.
class TextMemo {
 public:
  explicit TextMemo(const RelatedPaths& paths) : paths_(paths) {}
  const std::optional<std::string>& text(const RelatedPath& p) {
    auto [it, fresh] = texts_.try_emplace(p.rel);
    if (fresh) it->second = paths_.text(p);
    return it->second;
  }

 private:
  const RelatedPaths& paths_;
  std::unordered_map<std::string, std::optional<std::string>> texts_;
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

std::optional<std::string> resolve_js_specifier(std::string_view importer, std::string_view specifier,
                                                const std::unordered_set<std::string>& known) {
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

EdgeMap JavaScriptEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  const std::vector<const Fragment*> js = fragments_where(fragments, is_js_like_path);
  EdgeMap edges;
  if (js.empty()) return edges;
  const LanguageWeights& js_weights = language_weights("javascript");
  const LanguageWeights& ts_weights = language_weights("typescript");
  auto text_of = [](const Fragment& f) { return f.content ? SV(*f.content) : SV(); };

  std::vector<std::unordered_set<std::string>> own(js.size());
  std::unordered_map<std::string, std::vector<FragmentId>> definition_index;
  std::unordered_map<std::string, std::unordered_set<SV>> definition_files;
  for (size_t i = 0; i < js.size(); ++i) {
    const Fragment& f = *js[i];
    own[i] = group1_set(*kDefinition, text_of(f));
    if (f.kind == FragmentKind::Function && f.label) {
      std::string name = label_name(*f.label);
      if (!name.empty()) own[i].insert(std::move(name));
    }
    for (const std::string& n : own[i]) {
      add_pruned_name(definition_index, n, f.id);
      definition_files[n].insert(f.path());
    }
  }
  drop_crowded_names(definition_index);

  const auto& keywords = js_keywords();
  FragmentPoller poller;
  for (size_t i = 0; i < js.size(); ++i) {
    if (!poller.go_on(i, edges)) return edges;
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
          for (const FragmentId& t : *targets)
            if (!(t == f.id)) add_edge_with_reverse(edges, f.id, t, weight, kReverseFactor);
      }
    }
  }

  std::unordered_map<std::string, std::vector<FragmentId>> fragments_by_path;
  std::vector<std::string> keys(js.size());
  for (size_t i = 0; i < js.size(); ++i) {
    keys[i] = normalized_path(js[i]->path(), LeadingDot::Kept);
    fragments_by_path[keys[i]].push_back(js[i]->id);
  }
  std::unordered_set<std::string> known_paths;
  for (const auto& [path, ids] : fragments_by_path) known_paths.insert(path);
  // Empty only for a stopped run (every file has one): nothing to link.
  const RepresentativeMap representatives = representative_fragment_by_path_refs(js, current_run());
  if (representatives.empty()) return edges;
  std::unordered_map<std::string, std::string> js_paths;  // normalised path -> path as in the ids
  for (size_t i = 0; i < js.size(); ++i) js_paths.try_emplace(keys[i], js[i]->path());
  for (size_t i = 0; i < js.size(); ++i) {
    if (!poller.go_on(js.size() + i, edges)) return edges;
    for (const std::string& s : js_import_specifiers(text_of(*js[i]))) {
      if (!s.starts_with('.')) continue;
      const std::optional<std::string> r = resolve_js_specifier(keys[i], s, known_paths);
      if (!r || *r == keys[i]) continue;
      const std::vector<FragmentId>& from = fragments_by_path.at(keys[i]);
      const std::vector<FragmentId>& to = fragments_by_path.at(*r);
      auto link = [&](const FragmentId& a, const FragmentId& b) {
        if (!(a == b)) add_edge_with_reverse(edges, a, b, kImportWeight, kReverseFactor);
      };
      if (from.size() * to.size() <= kMaxImportPairs) {
        for (const FragmentId& a : from)
          for (const FragmentId& b : to) link(a, b);
        continue;
      }
      // Two large files: every fragment of each to the other's
      // representative, in place of every pair.
      const FragmentId& from_rep = representatives.at(js_paths.at(keys[i]));
      const FragmentId& to_rep = representatives.at(js_paths.at(*r));
      for (const FragmentId& a : from) link(a, to_rep);
      for (const FragmentId& b : to) link(from_rep, b);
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
    if (stop()) return {};
    if (is_js_like_path(c)) frontier.push_back(paths.make(c));
  }
  if (frontier.empty()) return {};
  const std::unordered_set<std::string> changed_set = rel_set(paths, changed, stop);
  const std::vector<RelatedPath> cands = paths.make_all(candidates, stop);
  if (stop.stopped()) return {};
  std::unordered_map<std::string, const RelatedPath*> candidate_by_rel;
  for (const RelatedPath& c : cands) {
    if (stop()) return {};
    candidate_by_rel.try_emplace(c.rel, &c);
  }
  std::unordered_set<std::string> candidate_set;
  for (const auto& [rel, c] : candidate_by_rel) {
    if (stop()) return {};
    candidate_set.insert(rel);
  }
  TextMemo memo(paths);

  std::unordered_set<std::string> related;
  std::vector<std::string> out;
  for (int pass = 0; pass < 2 && !frontier.empty(); ++pass) {
    std::unordered_set<std::string> match_names;
    for (const RelatedPath& p : frontier) {
      if (stop()) return {};
      const std::string stem = to_lower(file_stem_string(p.rel));
      match_names.insert(stem);
      const std::vector<SV> parts = path_components(p.rel);
      if (stem == "index" && parts.size() >= 2 && parts[parts.size() - 2] != "." && parts[parts.size() - 2] != "..")
        match_names.insert(to_lower(parts[parts.size() - 2]));
      if (root) {
        const size_t dot = p.rel.rfind('.');
        const size_t slash = p.rel.rfind('/');
        const bool has_ext = dot != std::string::npos && (slash == std::string::npos ? dot > 0 : dot > slash + 1);
        match_names.insert(has_ext ? p.rel.substr(0, dot) : p.rel);
      }
    }
    std::vector<const RelatedPath*> found;
    std::unordered_set<std::string> found_set;
    auto add = [&](const RelatedPath* c) {
      if (found_set.insert(c->rel).second) found.push_back(c);
    };
    auto open = [&](const RelatedPath& c) {
      return !changed_set.count(c.rel) && !related.count(c.rel) && !found_set.count(c.rel) && is_js_like_path(c.rel);
    };

    for (const RelatedPath& c : cands) {
      if (stop()) return {};
      if (!open(c)) continue;
      const std::optional<std::string>& text = memo.text(c);
      if (!text) continue;
      for (const std::string& s : js_import_specifiers(*text)) {
        const std::string lowered = to_lower(s);
        const bool mentions = std::any_of(match_names.begin(), match_names.end(), [&](const std::string& n) {
          return stop() || (n.size() >= 3 && lowered.find(n) != std::string::npos);
        });
        if (mentions) {
          add(&c);
          break;
        }
      }
    }

    std::unordered_set<std::string> exported;
    for (const RelatedPath& p : frontier) {
      if (stop()) return {};
      if (const std::optional<std::string>& text = memo.text(p))
        for (const std::string& n : group1_set(*kExport, *text)) exported.insert(to_lower(n));
    }
    if (!exported.empty()) {
      for (const RelatedPath& c : cands) {
        if (stop()) return {};
        if (!open(c)) continue;
        const std::optional<std::string>& text = memo.text(c);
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
      if (stop()) return {};
      const std::optional<std::string>& text = memo.text(f);
      if (!text) continue;
      for (const std::string& s : js_import_specifiers(*text)) {
        if (!s.starts_with('.')) continue;
        const std::optional<std::string> r = resolve_js_specifier(f.rel, s, candidate_set);
        if (r && !changed_set.count(*r) && !related.count(*r)) add(candidate_by_rel.at(*r));
      }
    }

    std::vector<RelatedPath> next;
    for (const RelatedPath* c : found) {
      if (stop()) return {};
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
