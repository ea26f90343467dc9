// Defined-name links with their cap, and the two related-files operations of
// the name-and-reference builders.
#include "edges/helpers_references.h"

#include <algorithm>
#include <limits>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "edges/helpers_semantic.h"
#include "types/arena_texts.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

// Prunes name indexes, turns them into weighted edges, and finds which candidate files a set of
// changed files refers to. Pruning belongs after an index is filled and before linking: an emptied
// list would fill up again with later additions, and the link functions simply walk whatever a
// name still lists. The two related-files searches use no such index; each reads the changed files
// of one language, gathers their references, matches these against the candidates and answers in
// the caller's spelling. One stop object is polled throughout each search, and a stopped search
// gives an empty list, not a partial one.
void drop_ambiguous_names(NameMap& index, size_t max_files) {
  for (auto& [name, ids] : index) {
    if (too_many_fragments(ids, [](const FragmentId& id) -> const FragmentId& { return id; })) {
      ids.clear();
      continue;
    }
    // A list this short cannot span more files than the bound, so no set is built: 8 fragments lie
    // in at most 8 files.
    if (ids.size() <= max_files) continue;
    std::unordered_set<std::string_view> files;
    for (const FragmentId& id : ids) {
      files.insert(id.path_str());
      if (files.size() > max_files) {
        ids.clear();
        // Clearing invalidates the iterators of the loop over ids, so the loop must end here.
        break;
      }
    }
  }
}

void add_pruned_name(NameMap& index, std::string key, const FragmentId& id) {
  std::vector<FragmentId>& ids = index[std::move(key)];
  // Only the last entry is compared, which finds a repeat only while one fragment's names are
  // added together. The list may reach 65 entries, since stopping at 64 would make a crowded name
  // look acceptable to the later pruning.
  if (ids.size() > kMaxNameFragments || (!ids.empty() && ids.back() == id)) return;
  ids.push_back(id);
}

// With the largest size_t as the file bound, every list that passes the fragment test leaves at
// the size comparison, so files are never counted.
void drop_crowded_names(NameMap& index) { drop_ambiguous_names(index, std::numeric_limits<size_t>::max()); }

void link_listed(const NameMap& index, const std::string& key, const FragmentId& source, double weight,
                 double reverse_factor, EdgeMap& edges) {
  auto it = index.find(key);
  if (it == index.end()) return;
  for (const FragmentId& target : it->second)
    if (!(target == source)) add_edge_with_reverse(edges, source, target, weight, reverse_factor);
}

void link_listed_lower(const NameMap& index, std::string_view name, const FragmentId& source, double weight,
                       double reverse_factor, EdgeMap& edges) {
  // Finds only names that the index holds under lower-case keys.
  link_listed(index, to_lower(name), source, weight, reverse_factor, edges);
}

void link_identifiers(const Fragment& source, const CaptureSet& own, const NameMap& definitions, double weight,
                      double reverse_factor, EdgeMap& edges) {
  if (!source.identifiers) return;
  // One string serves all look-ups, so its buffer is reused from word to word.
  std::string word;
  for (std::string_view w : *source.identifiers) {
    word.assign(w);
    if (!own.count(word)) link_listed(definitions, word, source.id, weight, reverse_factor, edges);
  }
}

std::string_view after_last(std::string_view text, std::string_view separator) {
  const size_t at = text.rfind(separator);
  // For "a::b::c" and "::" the last separator is at 4, so the text from 6, "c", is returned. A
  // text ending in the separator gives an empty view.
  return at == std::string_view::npos ? text : text.substr(at + separator.size());
}

namespace {

// The paths in the form `resolve_related_files` reads root-relative: joined to
// the root when there is one.
std::vector<std::string> joined_forms(const std::vector<RelatedPath>& paths, RepoRoot root, RelatedFilesStop& stop) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const RelatedPath& p : paths) {
    // A stop leaves the result shorter than the input, so callers must check for it before pairing
    // the two lists by position.
    if (stop.should_stop()) break;
    out.push_back(root ? join_root(*root, p.rel) : *p.given);
  }
  return out;
}

}  // namespace

std::vector<std::string> related_by_references(std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root,
                                               const FileTextIndex* texts,
                                               const std::function<bool(std::string_view)>& is_language,
                                               const ReferenceCollector& collect) {
  RelatedFilesStop stop;
  const RelatedPaths paths(root, texts);
  std::vector<RelatedPath> own;
  for (const std::string& c : changed) {
    if (stop.should_stop()) return {};
    if (is_language(c)) own.push_back(paths.make(c));
  }
  if (own.empty()) return {};
  CaptureSet references;
  for (const RelatedPath& p : own) {
    if (stop.should_stop()) return {};
    // A changed file whose text cannot be had adds no references, and the search goes on with the
    // others.
    if (std::optional<std::string> text = paths.text(p)) collect(*p.given, *text, references);
  }
  if (references.empty()) return {};

  // Every changed file counts from here on, not just those of the language, so that none of them
  // can be an answer.
  const std::vector<RelatedPath> changed_paths = paths.make_all(changed, stop);
  const std::vector<RelatedPath> candidate_paths = paths.make_all(candidates, stop);
  const std::vector<std::string> joined = joined_forms(candidate_paths, root, stop);
  const std::vector<std::string> changed_joined = joined_forms(changed_paths, root, stop);
  // One check covers the four lists above, any of which a stop may have cut short.
  if (stop.stopped()) return {};
  // The candidates' spellings by joined form live in an arena: a search
  // stopped on a huge change frees a few large blocks, not a node per file.
  Arena arena;
  auto& given_of = arena_table<std::pmr::unordered_map<std::string_view, const std::string*>>(arena);
  for (size_t i = 0; i < joined.size(); ++i) {
    if (stop.should_stop()) return {};
    // The keys view the strings of joined, which must stay unchanged while this table is in use.
    // When two candidates share a joined form, the first one's spelling is kept.
    given_of.emplace(joined[i], candidate_paths[i].given);
  }
  const std::vector<std::string> hits = resolve_related_files(references, changed_joined, joined, root, stop);
  std::vector<std::string> out;
  for (const std::string& hit : hits) {
    if (stop.should_stop()) return {};
    // Each hit is a copy of an entry of joined, so the look-up cannot fail.
    out.push_back(*given_of.at(hit));
  }
  if (stop.stopped()) return {};
  return out;
}

std::vector<std::string> related_by_references(std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root,
                                               const FileTextIndex* texts,
                                               const std::function<bool(std::string_view)>& is_language,
                                               CaptureSet (*references)(std::string_view)) {
  return related_by_references(changed, candidates, root, texts, is_language,
                               [references](std::string_view, std::string_view text, CaptureSet& out) {
                                 // Merging keeps one copy of a reference that an earlier file
                                 // already gave.
                                 out.merge(references(text));
                               });
}

std::vector<std::string> related_by_resolved_paths(std::span<const std::string> changed,
                                                   std::span<const std::string> candidates, RepoRoot root,
                                                   const FileTextIndex* texts,
                                                   const std::function<bool(std::string_view)>& is_language,
                                                   const std::function<CaptureSet(std::string_view)>& references,
                                                   std::span<const std::string_view> suffixes) {
  RelatedFilesStop stop;
  const RelatedPaths paths(root, texts);
  std::vector<RelatedPath> own;
  for (const std::string& c : changed) {
    if (stop.should_stop()) return {};
    if (is_language(c)) own.push_back(paths.make(c));
  }
  if (own.empty()) return {};
  // The tables by path live in an arena, their texts kept there: a search
  // stopped on a huge change frees a few large blocks, not a node and a
  // text or two per file.
  Arena arena;
  struct Candidate {
    const std::string* given;
    std::string_view rel;
  };
  // Lower-cased relative path -> candidate; a later candidate replaces an
  // earlier one of the same key.
  auto& by_key = arena_table<std::pmr::unordered_map<std::string_view, Candidate>>(arena);
  for (const std::string& c : candidates) {
    if (stop.should_stop()) return {};
    const RelatedPath p = paths.make(c);
    // The path is kept in the arena because the table entry outlives p, which lasts for one
    // iteration.
    const Candidate candidate{p.given, keep_text(arena, p.rel)};
    const std::string key = to_lower(p.rel);
    // Looking first avoids keeping a second key text in the arena for a repeated path.
    if (auto it = by_key.find(key); it != by_key.end())
      it->second = candidate;
    else
      by_key.emplace(keep_text(arena, key), candidate);
  }
  // The changed files' relative paths (as rel_set gives them).
  auto& changed_set = arena_table<TextSet>(arena);
  if (!keep_paths_unless_stopped(arena, changed_set, changed, [&](const std::string& c) { return paths.rel(c); }, stop))
    return {};
  auto& taken = arena_table<TextSet>(arena);
  std::vector<std::string> out;
  for (const RelatedPath& p : own) {
    if (stop.should_stop()) return {};
    std::optional<std::string> text = paths.text(p);
    if (!text) continue;
    const CaptureSet found = references(*text);
    std::vector<std::string_view> ordered(found.begin(), found.end());
    // Sorting makes the order of answers independent of the set's iteration order. The views point
    // into found, which must outlive them.
    std::sort(ordered.begin(), ordered.end());
    for (std::string_view reference : ordered) {
      // For docs/a.tex, reference "ch/one" and suffixes "" and ".tex", the order is docs/ch/one,
      // docs/ch/one.tex, ch/one, ch/one.tex.
      for (const std::string& candidate : candidate_reference_paths(p.rel, reference, suffixes)) {
        auto it = by_key.find(to_lower(candidate));
        if (it == by_key.end()) continue;
        const Candidate& hit = it->second;
        if (!changed_set.count(hit.rel) && taken.insert(hit.rel).second) out.push_back(*hit.given);
        // The first existing candidate settles the reference even when it was not added: if
        // docs/ch/one.tex is itself a changed file, ch/one.tex is not tried instead.
        break;
      }
    }
  }
  if (stop.stopped()) return {};
  return out;
}

}  // namespace quorvel
