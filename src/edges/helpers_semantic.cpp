// Paths and texts of the related-files operations, polling, the "text before
// a match" test.
#include "edges/helpers_semantic.h"

#include <algorithm>
#include <memory_resource>
#include <tuple>
#include <utility>

#include "resource/run_state.h"
#include "source/source_store.h"
#include "types/arena_texts.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/stop_poll.h"
#include "util/text.h"

namespace quorvel {

// The root is consulted only for a path that starts with '/'. An absolute path outside the root
// falls through and is normalised as it stands, so it keeps a form that matches no path under the
// root by accident.
std::string RelatedPaths::rel(std::string_view path) const {
  if (root_ && !path.empty() && path.front() == '/') {
    if (std::optional<std::string> under = path_below_root(*root_, path, LeadingDot::Kept)) return *under;
  }
  return normalized_path(path, LeadingDot::Kept);
}

// Each result points at its string in `paths`, so the caller's strings must outlive the answer.
// After a stop the answer is a shorter prefix, which the caller can tell from a full one only by
// asking `stop`.
std::vector<RelatedPath> RelatedPaths::make_all(std::span<const std::string> paths, RelatedFilesStop& stop) const {
  std::vector<RelatedPath> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    if (stop.should_stop()) break;
    out.push_back(make(p));
  }
  return out;
}

std::optional<std::string> RelatedPaths::text(const RelatedPath& path) const {
  if (SharedStr text = shared_text(path)) return *text;
  return std::nullopt;
}

SharedStr RelatedPaths::shared_text(const std::string& given, std::string_view rel) const {
  // The given spelling is tried before the relative one. An entry that holds a null text counts as
  // unknown, so the search goes on to the next spelling and then to a read.
  if (texts_) {
    if (const SharedStr* known = texts_->find(given); known && *known) return *known;
    if (const SharedStr* known = texts_->find(rel); known && *known) return *known;
  }
  std::optional<std::string> read = !root_ || (!given.empty() && given.front() == '/')
                                        ? read_related_text(given)
                                        : read_related_text(join_root(*root_, rel));
  return read ? make_shared_str(std::move(*read)) : nullptr;
}

std::optional<std::string> read_related_text(std::string_view path) {
  // A thread without a current run is not held back; the read goes ahead.
  if (const RunPtr run = current_run(); run && run_stop_requested(*run)) return std::nullopt;
  return read_text(path);
}

std::vector<std::string> resolve_related_among(const std::unordered_set<std::string>& references,
                                               std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root,
                                               RelatedFilesStop& stop) {
  if (references.empty()) return {};
  if (!root) return resolve_related_files(references, changed, candidates, root, stop);
  // One output per input in the same order, so `all[i]` stays the joined form of `candidates[i]`.
  // The walk over the hits below depends on that.
  auto joined = [&](std::span<const std::string> paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) {
      if (stop.should_stop()) break;
      out.push_back(!p.empty() && p.front() == '/' ? p : join_root(*root, p));
    }
    return out;
  };
  const std::vector<std::string> all = joined(candidates);
  const std::vector<std::string> changed_joined = joined(changed);
  // A stop may have cut either list short, and resolving against part of the paths would give an
  // answer that looks whole.
  if (stop.stopped()) return {};
  const std::vector<std::string> hits = resolve_related_files(references, changed_joined, all, root, stop);
  if (stop.stopped()) return {};
  // The hits are a subsequence of `all`, each text once.
  std::vector<std::string> out;
  out.reserve(hits.size());
  // Both lists are walked once in step. With root "/r", candidates "a", "b", "c" and hits "/r/a",
  // "/r/c", index 0 takes the first hit, 1 is passed over and 2 takes the second. If "a" and
  // "/r/a" are both candidates they join to the same text, and the earlier spelling is answered
  // because `h` has already moved on.
  for (size_t i = 0, h = 0; i < all.size() && h < hits.size(); ++i) {
    if (stop.should_stop()) return {};
    if (all[i] != hits[h]) continue;
    out.push_back(candidates[i]);
    ++h;
  }
  return out;
}

std::vector<std::string> related_by_references(std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root,
                                               const FileTextIndex* texts,
                                               const std::function<bool(std::string_view)>& is_own,
                                               const GatherReferences& gather) {
  RelatedFilesStop stop;
  return related_by_references(changed, candidates, root, texts, is_own, gather, stop);
}

std::vector<std::string> related_by_references(std::span<const std::string> changed,
                                               std::span<const std::string> candidates, RepoRoot root,
                                               const FileTextIndex* texts,
                                               const std::function<bool(std::string_view)>& is_own,
                                               const GatherReferences& gather, RelatedFilesStop& stop) {
  const RelatedPaths paths(root, texts);
  std::unordered_set<std::string> refs;
  bool any = false;
  for (const std::string& c : changed) {
    if (stop.should_stop()) return {};
    if (!is_own(c)) continue;
    any = true;
    const RelatedPath p = paths.make(c);
    const std::optional<std::string> text = paths.text(p);
    // `gather` runs even for a file without text, so that the path alone can still yield
    // references. Both the path and the text pointer die with this iteration, so `gather` must
    // copy what it keeps into `refs`.
    gather(p, text ? &*text : nullptr, refs);
  }
  if (!any || stop.stopped()) return {};
  return resolve_related_among(refs, changed, candidates, root, stop);
}

std::optional<ArenaTextSet> rel_set(const RelatedPaths& paths, std::span<const std::string> given,
                                    RelatedFilesStop& stop) {
  ArenaTextSet out;
  if (!keep_paths_unless_stopped(out, given, [&](const std::string& p) { return paths.rel(p); }, stop))
    return std::nullopt;
  return out;
}

void sort_paths_by_components(std::vector<std::string>& paths) {
  RelatedFilesStop never(nullptr);
  sort_paths_by_components(paths, never);
}

// Sorts component lists paired with input indexes, then picks the paths by index. Every false
// return comes before the first move out of `paths`.
bool sort_paths_by_components(std::vector<std::string>& paths, RelatedFilesStop& stop) {
  // The keys live in an arena: a sort stopped on a huge change frees a few
  // large blocks, not a list per path.
  Arena arena;
  using Components = std::pmr::vector<std::string_view>;
  auto& keyed = arena_table<std::pmr::vector<std::pair<Components, size_t>>>(arena);
  keyed.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (stop.should_stop()) return false;
    const std::vector<std::string_view> parts = path_components(paths[i]);
    // Building the pair in place lets the table's allocator reach the inner list, so the
    // components land in the arena too.
    keyed.emplace_back(std::piecewise_construct, std::forward_as_tuple(parts.begin(), parts.end()),
                       std::forward_as_tuple(i));
  }
  // Lists compare by component: "a/b" starts with "a", which is a prefix of "a-b" and so sorts
  // first, whereas plain bytes would put '-' before '/'. Stability keeps equal paths in input
  // order.
  if (!stable_sort_unless_stopped(
          keyed, [](const auto& a, const auto& b) { return a.first < b.first; },
          [&](size_t items) { return stop.should_stop(items); }))
    return false;
  // The keys view the paths, so every comparison is done before a path moves.
  std::vector<size_t> kept;
  for (size_t k = 0; k < keyed.size(); ++k) {
    if (stop.should_stop()) return false;
    // Equal keys are adjacent now, so one look back finds duplicates. For "b", "a", "b" the sorted
    // indexes are 1, 0, 2 and `kept` becomes 1, 0.
    if (k == 0 || keyed[k].first != keyed[k - 1].first) kept.push_back(keyed[k].second);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (size_t i : kept) out.push_back(std::move(paths[i]));
  paths = std::move(out);
  return true;
}

void link_to_definitions(const NameMap& index, std::string_view name, const FragmentId& source, EdgeMap& edges,
                         double weight, double reverse_factor) {
  // Only the name is lower-cased here, so the index must already have lower-cased keys.
  const auto* targets = find_in(index, to_lower(name));
  if (!targets) return;
  for (const FragmentId& t : *targets)
    if (!(t == source)) add_edge_with_reverse(edges, source, t, weight, reverse_factor);
}

// The set holds views into `words`, which must outlive it; a temporary string would leave them
// dangling.
std::unordered_set<std::string_view> word_set(std::string_view words) {
  std::unordered_set<std::string_view> out;
  for (std::string_view w : split_whitespace(words)) out.insert(w);
  return out;
}

bool FragmentPoller::should_stop_at(size_t position, size_t entries, uint64_t period) {
  // A position that is not due leaves `reported_` alone, so the growth adds up until the next due
  // one.
  if (!step_due(position, period)) return false;
  // From 40 reported to 100 entries gains 60. A count that shrank gives 0 instead of wrapping
  // around, and becomes the new base.
  const size_t gained = entries > reported_ ? entries - reported_ : 0;
  add_thread_reported_contributions(gained);
  reported_ = entries;
  return run_should_stop_at(position, period, gained);
}

bool text_before_ends_with(std::string_view text, size_t pos, std::string_view suffix) {
  size_t end = std::min(pos, text.size());
  // Walk back over white space one code point at a time.
  while (end > 0) {
    // Steps back over at most three continuation bytes to the lead byte: for U+3000 (E3 80 80)
    // from the last 80 to E3.
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    const char32_t cp = next_code_point(text, probe);
    // A decode that does not end exactly at `end` means malformed bytes, which stop the trimming
    // as any other non-space does.
    if (probe != end || !is_whitespace_cp(cp)) break;
    end = start;
  }
  // For "func  " with `pos` 6, `end` is 4 and "func" matches. Text of white space alone leaves
  // `end` at 0, where only an empty suffix matches.
  return text.substr(0, end).ends_with(suffix);
}

}  // namespace quorvel
