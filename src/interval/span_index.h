#pragma once
// The line spans already selected in each file, so that no pass selects a
// fragment overlapping one of them, and the ids of everything selected.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "scoring/scored_state.h"
#include "types/fragment.h"

namespace quorvel {

struct SpanIndex {
  // Per file, (start, end) pairs sorted by start, then end; duplicates kept.
  PathMap<std::vector<std::pair<uint32_t, uint32_t>>> spans;
  FragmentIdNodeSet ids;
};

void insert_fragment_span(SpanIndex& index, const FragmentId& id);
// Takes out the id and one (start, end) pair equal to its span; false when
// the file had no such pair.
bool remove_fragment_span(SpanIndex& index, const FragmentId& id);

// True when a span of the fragment's file overlaps it: it starts at or before
// the fragment's end, ends after the fragment's start and is not exactly the
// fragment's span.
bool overlaps_selected_span(const SpanIndex& index, const FragmentId& id);
inline bool overlaps_selected_span(const SpanIndex& index, const Fragment& f) {
  return overlaps_selected_span(index, f.id);
}

// True when a span of the id's file starts at or before its start, ends at or
// after its end and is not exactly its span.
bool contained_in_selected_span(const SpanIndex& index, const FragmentId& id);

inline bool is_selected(const SpanIndex& index, const FragmentId& id) { return index.ids.count(id) > 0; }

// The selected spans of one file, or null when it has none (then nothing of
// the file is selected or overlapped).
using SpanList = std::vector<std::pair<uint32_t, uint32_t>>;
const SpanList* spans_of_file(const SpanIndex& index, std::string_view path);
// overlaps_selected_span against one file's list.
bool overlaps_span_list(const SpanList& list, uint32_t start, uint32_t end);

// Iterator step: the next fragment at or after `cursor` whose id is in `set`
// (none for an empty set); `cursor` moves past it.
const Fragment* next_fragment_in_set(std::span<const Fragment> fragments, const FragmentIdSet& set,
                                     size_t& cursor);

}  // namespace quorvel
