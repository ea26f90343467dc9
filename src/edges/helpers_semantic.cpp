// Paths and texts of the related-files operations, polling, the "text before
// a match" test.
#include "edges/helpers_semantic.h"

#include <algorithm>

#include "resource/run_state.h"
#include "source/source_store.h"
#include "types/fragment_id.h"
#include "util/text.h"

namespace quorvel {

std::string RelatedPaths::rel(std::string_view path) const {
  if (root_ && !path.empty() && path.front() == '/') {
    if (std::optional<std::string> under = strip_root(path, *root_)) return *under;
  }
  return normalized_path_text(path);
}

std::vector<RelatedPath> RelatedPaths::make_all(std::span<const std::string> paths) const {
  std::vector<RelatedPath> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) out.push_back(make(p));
  return out;
}

std::optional<std::string> RelatedPaths::text(const RelatedPath& path) const {
  if (texts_) {
    if (const SharedStr* known = texts_->find(*path.given); known && *known) return **known;
    if (const SharedStr* known = texts_->find(path.rel); known && *known) return **known;
  }
  const std::string& given = *path.given;
  if (!root_ || (!given.empty() && given.front() == '/')) return read_text(given);
  return read_text(join_root(*root_, path.rel));
}

std::unordered_set<std::string> rel_set(std::span<const RelatedPath> paths) {
  std::unordered_set<std::string> out;
  for (const RelatedPath& p : paths) out.insert(p.rel);
  return out;
}

void sort_paths_by_components(std::vector<std::string>& paths) {
  std::vector<std::pair<std::vector<std::string_view>, size_t>> keyed;
  keyed.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) keyed.emplace_back(path_components(paths[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (size_t k = 0; k < keyed.size(); ++k) {
    if (k > 0 && keyed[k].first == keyed[k - 1].first) continue;
    out.push_back(std::move(paths[keyed[k].second]));
  }
  paths = std::move(out);
}

std::unordered_set<std::string_view> word_set(std::string_view words) {
  std::unordered_set<std::string_view> out;
  for (std::string_view w : split_whitespace(words)) out.insert(w);
  return out;
}

bool FragmentPoller::go_on(size_t position, const EdgeMap& edges, uint64_t period) {
  if (position % period != 0) return true;
  const size_t gained = edges.size() > reported_ ? edges.size() - reported_ : 0;
  add_thread_reported_contributions(gained);
  reported_ = edges.size();
  return poll_every(position, period, gained);
}

bool text_before_ends_with(std::string_view text, size_t pos, std::string_view suffix) {
  size_t end = std::min(pos, text.size());
  // Walk back over white space one code point at a time.
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    const char32_t cp = next_code_point(text, probe);
    if (probe != end || !is_whitespace_cp(cp)) break;
    end = start;
  }
  return text.substr(0, end).ends_with(suffix);
}

}  // namespace quorvel
