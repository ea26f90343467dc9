#include "discovery/strategies.h"

#include <algorithm>
#include <map>
#include <memory_resource>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "edges/mod.h"
#include "languages/languages.h"
#include "resource/run_state.h"
#include "token_corpus/bm25.h"
#include "types/arena_texts.h"
#include "types/identifiers.h"
#include "util/order.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/stoppable_sort.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

// Paths compared as paths: equal when their components are; ordered by their
// components one after another, a prefix first.
std::string path_key(std::string_view p) { return normalized_path(p, LeadingDot::Kept); }
bool path_less(const std::string& a, const std::string& b) { return path_components(a) < path_components(b); }

// Whether the run has stopped, looked at every 256th step of a strategy's
// loops over changed files, candidates or documents: a stopped run reads no
// discovered file, so a strategy then returns what it has.
bool stopped_at(const DiscoveryContext& context, size_t step) {
  return step_due(step, kStopPeriods.fragments) && context.run && run_stop_requested(*context.run);
}

// The terms of a text (see add_identifier_terms); none once the run has
// stopped.
std::optional<ArenaTextSet> polled_terms(const DiscoveryContext& context, std::string_view text, size_t min_len) {
  ArenaTextSet terms;
  if (!add_identifier_terms(context, text, min_len, terms)) return std::nullopt;
  return terms;
}

}  // namespace

// Identifiers end at a line's end, so the blocks yield the terms of the
// whole text.
bool add_identifier_terms(const DiscoveryContext& context, std::string_view text, size_t min_len,
                          ArenaTextSet& terms) {
  constexpr size_t kTermBlockBytes = size_t{1} << 20;
  while (!text.empty()) {
    if (stopped_at(context, 0)) return false;
    const size_t newline = text.size() <= kTermBlockBytes ? std::string_view::npos : text.find('\n', kTermBlockBytes);
    const size_t cut = newline == std::string_view::npos ? text.size() : newline + 1;
    for_each_identifier_term(text.substr(0, cut), min_len, [&](std::string_view t) { terms.insert(t); });
    text.remove_prefix(cut);
  }
  return true;
}

// ---- Structural ----

std::vector<std::string> StructuralDiscovery::discover(const DiscoveryContext& context) const {
  const ArenaTextSet* changed_keys = context.changed_keys();
  if (!changed_keys) return {};
  const ArenaTextSet& changed = *changed_keys;

  // The tables by path live in an arena with their texts: a search stopped
  // on a huge change frees a few large blocks, not a node and two paths per
  // file.
  Arena arena;
  // Key -> first copy.
  auto& related = arena_table<std::pmr::unordered_map<std::string_view, std::string_view>>(arena);
  for (const RegistryGroup& group : registry_groups()) {
    for (const auto& builder : enabled_builders(group.registry)) {
      if (stopped_at(context, 0)) return {};
      for (const std::string& p : builder->related_files(context.changed_files, context.candidate_files,
                                                         RepoRoot(context.root), &context.preloaded_texts)) {
        const std::string key = path_key(p);
        if (!related.count(key)) related.try_emplace(keep_text(arena, key), keep_text(arena, p));
      }
    }
  }
  std::vector<std::string> result;
  result.reserve(related.size());
  size_t step = 0;
  for (const auto& [key, p] : related) {
    if (stopped_at(context, ++step)) return {};
    if (!changed.count(key)) result.emplace_back(p);
  }
  const auto stop_now = [&] { return stopped_at(context, 0); };
  if (!sort_unless_stopped(result, path_less, stop_now)) return {};

  const TokenCorpus& corpus = context.token_corpus();
  if (corpus.docs.empty() || context.terms.empty()) return result;
  // Per run term (in byte order) the documents that hold it.
  const std::optional<std::vector<std::string_view>> sorted_terms =
      context.terms.sorted([&] { return stopped_at(context, 0); });
  if (!sorted_terms) return result;
  const std::vector<std::string_view>& terms = *sorted_terms;
  auto& index = arena_table<std::pmr::vector<std::pmr::vector<const std::string*>>>(arena);
  index.resize(terms.size());
  for (size_t d = 0; d < corpus.docs.size(); ++d) {
    if (stopped_at(context, d)) return result;
    const CorpusDoc& doc = corpus.docs[d];
    doc.terms.intersect(terms, [&](size_t t, uint32_t) { index[t].push_back(&doc.path); });
  }
  std::vector<std::string> extra;
  auto& extra_keys = arena_table<std::pmr::unordered_set<std::string_view>>(arena);
  for (const auto& paths : index) {
    if (stopped_at(context, ++step)) return result;
    if (paths.empty() || paths.size() > kRareTermMaxDocs) continue;
    for (const std::string* p : paths) {
      const std::string key = path_key(*p);
      if (extra_keys.count(key)) continue;
      extra_keys.insert(keep_text(arena, key));
      extra.push_back(*p);
    }
  }
  ArenaTextSet present;
  for (const std::string& p : result) {
    if (stopped_at(context, ++step)) return result;
    present.insert(path_key(p));
  }
  for (std::string& p : extra) {
    if (stopped_at(context, ++step)) return result;
    if (!present.count(path_key(p))) result.push_back(std::move(p));
  }
  return result;
}

// ---- Test pairing ----

namespace {

bool test_like_stem(std::string_view s) {
  if (s.size() < 5) return false;
  static constexpr std::string_view kPrefixes[] = {"test_", "spec_"};
  static constexpr std::string_view kSuffixes[] = {"_test", "_spec", ".test", ".spec", "-test", "-spec"};
  for (auto p : kPrefixes)
    if (s.starts_with(p)) return true;
  for (auto x : kSuffixes)
    if (s.ends_with(x)) return true;
  return false;
}

bool jvm_source(std::string_view path) { return jvm_test_naming_extensions().contains(lowercase_extension(path)); }

}  // namespace

std::vector<std::string> TestPairingDiscovery::discover(const DiscoveryContext& context) const {
  const ArenaTextSet* changed_keys = context.changed_keys();
  if (!changed_keys) return {};
  const ArenaTextSet& changed = *changed_keys;
  ArenaTextSet wanted;
  // The stems of each directory's changed files, as "directory NUL stem"
  // (no path holds a NUL).
  ArenaTextSet dir_stems;
  std::string key;
  const auto dir_stem = [&key](std::string_view dir, std::string_view stem) -> std::string_view {
    key.assign(dir);
    key.push_back('\0');
    key.append(stem);
    return key;
  };
  for (size_t i = 0; i < context.changed_files.size(); ++i) {
    if (stopped_at(context, i)) return {};
    const std::string& file = context.changed_files[i];
    const std::string s = file_stem_lower(file);
    if (test_like_stem(s)) continue;
    dir_stems.insert(dir_stem(parent_key(file).value_or(""), s));
    for (const std::string& name : {"test_" + s, "spec_" + s, s + "_test", s + "_spec", s + ".test", s + ".spec",
                                    s + "-test", s + "-spec"})
      wanted.insert(name);
    if (jvm_source(file))
      for (const std::string& name : {s + "test", s + "tests", s + "spec", s + "it"}) wanted.insert(name);
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < context.candidate_files.size(); ++i) {
    if (stopped_at(context, i)) return out;
    const std::string& candidate = context.candidate_files[i];
    if (changed.count(path_key(candidate))) continue;
    const std::string stem = file_stem_lower(candidate);
    // A path without a parent counts as one in the empty directory.
    const bool propose =
        wanted.contains(stem) || dir_stems.contains(dir_stem(parent_key(candidate).value_or(""), stem));
    if (propose) out.push_back(candidate);
  }
  return out;
}

// ---- Lexical BM25 ----

std::vector<std::string> LexicalBm25Discovery::discover(const DiscoveryContext& context) const {
  if (top_k_ == 0) return {};
  const Bm25Params& params = bm25_params();
  std::optional<ArenaTextSet> polled = polled_terms(context, context.diff_text, params.min_term_len);
  if (!polled || polled->empty()) return {};
  const TokenCorpus& corpus = context.token_corpus();
  if (corpus.docs.empty()) return {};

  const std::optional<std::vector<std::string_view>> sorted_terms = polled->sorted([&] { return stopped_at(context, 0); });
  if (!sorted_terms) return {};
  const std::vector<std::string_view>& terms = *sorted_terms;
  double total = 0.0;
  std::vector<double> df(terms.size(), 0.0);
  std::vector<uint64_t> candidates;
  for (size_t i = 0; i < corpus.docs.size(); ++i) {
    if (stopped_at(context, i)) return {};
    const CorpusDoc& doc = corpus.docs[i];
    total += static_cast<double>(doc.length);
    bool holds = false;
    doc.terms.intersect(terms, [&](size_t t, uint32_t) {
      df[t] += 1.0;
      holds = true;
    });
    if (holds) candidates.push_back(i);
  }
  const double n = static_cast<double>(corpus.docs.size());
  const double avgdl = total / n;
  // The weighing and the scoring pass over every term and every candidate:
  // each starts only while the run goes on.
  if (stopped_at(context, 0)) return {};
  std::vector<double> idf(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) idf[t] = bm25_idf(n, df[t]);
  if (stopped_at(context, 0)) return {};
  auto scored = score_bm25_sorted_terms(corpus.docs, terms, idf, avgdl, candidates);
  std::erase_if(scored, [](const auto& p) { return !(p.second > 0.0); });
  if (!stable_sort_unless_stopped(
          scored, [](const auto& a, const auto& b) { return total_order_cmp(a.second, b.second) > 0; },
          [&] { return stopped_at(context, 0); }))
    return {};
  std::vector<std::string> out;
  for (size_t i = 0; i < scored.size() && i < top_k_; ++i) out.push_back(corpus.docs[scored[i].first].path);
  return out;
}

// ---- Reverse reference ----

namespace {

// Declarations at a line start: constants and variables; a keyword after any
// run of modifiers (a Go receiver in parentheses after it); a method after at
// least one modifier and a type. The text between a pair of parentheses (a
// receiver, "pub(crate)") is taken up to 256 characters: a backtracking search
// would otherwise scan from every unclosed "(" to the next ")", so that a text
// of many lines such as "pub(" costs the square of its length.
const LazyRegex kDefinitionRegex(
    R"((?m)^(?:export\s+(?:default\s+)?)?(?:const|let|var|val)\s+([A-Za-z_][A-Za-z0-9_]*)|^\s*(?:export\s+(?:default\s+)?|pub(?:\([^)]{0,256}\))?\s+|public\s+|private\s+|protected\s+|internal\s+|static\s+|async\s+|abstract\s+|final\s+|data\s+|sealed\s+|open\s+|override\s+|suspend\s+)*(?:fn|def|class|struct|enum|interface|trait|type|function|func|fun|proc|object|protocol|module|record)\s+(?:\([^)]{0,256}\)\s*)?([A-Za-z_][A-Za-z0-9_]*)|^\s*(?:(?:public|private|protected|internal|static|final|abstract|synchronized|virtual|override|async)\s+)+[A-Za-z_][\w<>\[\],.?]*\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()");

constexpr size_t kMinReferenceName = 4;

// A changed file's stem (empty: none) and its distinct definition names
// (`names` from `begin` to `end`), views into the strategy's arena.
struct ReferenceRecord {
  std::string_view stem;
  uint32_t begin = 0, end = 0;
};

std::optional<std::string> stem_key(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty()) return std::nullopt;
  std::string_view name = parts.back();
  if (name == "/" || name == "." || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  if (!is_valid_utf8(name) || name.size() < kMinReferenceName) return std::nullopt;
  return to_lower(name);
}

}  // namespace

std::vector<std::string> definition_names(std::string_view text) {
  std::vector<std::string> names;
  kDefinitionRegex->for_each(text, [&](const RegexMatch& m) {
    for (size_t g = 1; g <= 3; ++g) {
      if (!m.has(g)) continue;
      std::string_view name = m.group(text, g);
      if (name.size() >= kMinReferenceName) names.push_back(to_lower(name));
      break;
    }
    return true;
  });
  return names;
}

std::vector<std::string> ReverseReferenceDiscovery::discover(const DiscoveryContext& context) const {
  if (context.changed_files.empty()) return {};
  // The records' texts, the counts by name and the names each document
  // matched live in an arena: a change of a million files frees them in a
  // few blocks.
  Arena arena;
  std::vector<std::string_view> names;
  std::vector<ReferenceRecord> records;
  for (size_t i = 0; i < context.changed_files.size(); ++i) {
    if (stopped_at(context, i)) return {};
    const std::string& file = context.changed_files[i];
    ReferenceRecord r;
    if (const std::optional<std::string> stem = stem_key(file)) r.stem = keep_text(arena, *stem);
    r.begin = r.end = static_cast<uint32_t>(names.size());
    if (auto text = context_file_text(context, file)) {
      std::vector<std::string> found = definition_names(*text);
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());
      for (const std::string& n : found) names.push_back(keep_text(arena, n));
      r.end = static_cast<uint32_t>(names.size());
    }
    if (!r.stem.empty() || r.end > r.begin) records.push_back(r);
  }
  if (records.empty()) return {};

  const TokenCorpus& corpus = context.token_corpus();
  const ArenaTextSet* changed_keys = context.changed_keys();
  if (!changed_keys) return {};
  const ArenaTextSet& changed = *changed_keys;
  auto& df = arena_table<std::pmr::unordered_map<std::string_view, size_t>>(arena);
  std::vector<const CorpusDoc*> stem_hits;
  auto& name_hits =
      arena_table<std::pmr::vector<std::pair<const CorpusDoc*, std::pmr::vector<std::string_view>>>>(arena);
  for (size_t d = 0; d < corpus.docs.size(); ++d) {
    // Each document is held against every changed file's record.
    if (step_due(d, kStopPeriods.heavy) && stopped_at(context, 0)) return {};
    const CorpusDoc& doc = corpus.docs[d];
    if (changed.count(path_key(doc.path))) continue;
    bool stem_hit = false;
    std::unordered_set<std::string_view> matched;  // views of the arena's names
    for (const ReferenceRecord& r : records) {
      if (!r.stem.empty() && doc.terms.contains(r.stem)) stem_hit = true;
      for (uint32_t k = r.begin; k < r.end; ++k)
        if (doc.terms.contains(names[k])) matched.emplace(names[k]);
    }
    for (std::string_view n : matched) ++df[n];
    if (stem_hit)
      stem_hits.push_back(&doc);
    else if (!matched.empty())
      name_hits.emplace_back(&doc, std::pmr::vector<std::string_view>(matched.begin(), matched.end(), &arena));
  }
  const auto stop_now = [&] { return stopped_at(context, 0); };
  if (!stable_sort_unless_stopped(
          stem_hits, [](const CorpusDoc* a, const CorpusDoc* b) { return path_less(a->path, b->path); }, stop_now) ||
      !stable_sort_unless_stopped(
          name_hits, [](const auto& a, const auto& b) { return path_less(a.first->path, b.first->path); }, stop_now))
    return {};

  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (out.size() < kReverseReferenceMaxPaths && seen.insert(path_key(p)).second) out.push_back(p);
  };
  for (const CorpusDoc* doc : stem_hits) add(doc->path);
  for (const auto& [doc, doc_names] : name_hits) {
    if (out.size() >= kReverseReferenceMaxPaths) break;
    const bool rare = std::any_of(doc_names.begin(), doc_names.end(),
                                  [&](std::string_view n) { return df[n] <= kReverseReferenceMaxDf; });
    if (rare) add(doc->path);
  }
  return out;
}

}  // namespace quorvel
