/*
 * Keeps a sorted list of line spans per file beside a set of selected ids, and answers overlap and
 * containment questions from it. Inserting and removing change both structures together, and the
 * binary searches rely on each list staying sorted. Both checks skip a span equal to the one asked
 * about.
 */
#include "interval/span_index.h"

#include <algorithm>

namespace quorvel {

namespace {
using Span = std::pair<uint32_t, uint32_t>;

const std::vector<Span>* spans_of(const SpanIndex& index, const FragmentId& id) {
  auto it = index.spans.find(std::string_view(id.path_str()));
  return it == index.spans.end() ? nullptr : &it->second;
}
}  // namespace

void insert_fragment_span(SpanIndex& index, const FragmentId& id) {
  index.ids.insert(id);
  auto it = index.spans.find(std::string_view(id.path_str()));
  if (it == index.spans.end()) it = index.spans.emplace(id.path_str(), std::vector<Span>{}).first;
  std::vector<Span>& list = it->second;
  const Span span{id.start_line, id.end_line};
  // lower_bound puts an equal pair before its twins, so the order holds and a duplicate can later
  // be removed one copy at a time.
  list.insert(std::lower_bound(list.begin(), list.end(), span), span);
}

bool remove_fragment_span(SpanIndex& index, const FragmentId& id) {
  index.ids.erase(id);
  auto it = index.spans.find(std::string_view(id.path_str()));
  if (it == index.spans.end()) return false;
  std::vector<Span>& list = it->second;
  const Span span{id.start_line, id.end_line};
  auto pos = std::lower_bound(list.begin(), list.end(), span);
  if (pos == list.end() || *pos != span) return false;
  // An emptied list stays in the map, so spans_of_file then returns an empty list and not null.
  list.erase(pos);
  return true;
}

const SpanList* spans_of_file(const SpanIndex& index, std::string_view path) {
  auto it = index.spans.find(path);
  return it == index.spans.end() ? nullptr : &it->second;
}

bool overlaps_span_list(const SpanList& list, uint32_t s, uint32_t e) {
  // The pairs that start at or before e.
  auto k = std::upper_bound(list.begin(), list.end(), Span{e, UINT32_MAX});
  for (auto it = list.begin(); it != k; ++it)
    if (it->second > s && !(it->first == s && it->second == e)) return true;
  return false;
}

bool overlaps_selected_span(const SpanIndex& index, const FragmentId& id) {
  const std::vector<Span>* list = spans_of(index, id);
  return list && overlaps_span_list(*list, id.start_line, id.end_line);
}

bool contained_in_selected_span(const SpanIndex& index, const FragmentId& id) {
  const std::vector<Span>* list = spans_of(index, id);
  if (!list) return false;
  const uint32_t s = id.start_line;
  const uint32_t e = id.end_line;
  auto k = std::upper_bound(list->begin(), list->end(), Span{s, UINT32_MAX});
  for (auto it = list->begin(); it != k; ++it)
    if (it->second >= e && !(it->first == s && it->second == e)) return true;
  return false;
}

const Fragment* next_fragment_in_set(std::span<const Fragment> fragments, const FragmentIdSet& set,
                                     size_t& cursor) {
  if (set.empty()) {
    // Moving the cursor to the end makes later calls stop at once, without testing any fragment.
    cursor = fragments.size();
    return nullptr;
  }
  while (cursor < fragments.size()) {
    const Fragment& f = fragments[cursor++];
    if (set.count(f.id)) return &f;
  }
  return nullptr;
}

}  // namespace quorvel
