#pragma once
// One representative fragment per file, for the builders that link files
// rather than fragments.
#include <cstddef>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "resource/run_state.h"
#include "types/arena_texts.h"
#include "types/fragment.h"
#include "types/fragment_id.h"

namespace quorvel {

// Path text (as it stands in the id) -> the file's representative fragment:
// the largest token count, then the smaller start line, then the smaller end
// line; among complete ties the first in the list. The keys and the ids are
// those of the fragments (no copy of a path or an id), valid while the
// fragments are. The table lives in an arena of the map's own and holds only
// views and pointers, so that dropping it frees a few blocks at once, where a
// node-based map over every file freed one block per file and let go of
// each id on the way. Lookups read as an unordered map's, each entry as a
// (path, id) pair.
class RepresentativeMap {
  using Table = std::pmr::unordered_map<std::string_view, const FragmentId*>;

 public:
  using value_type = std::pair<std::string_view, const FragmentId&>;
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using value_type = RepresentativeMap::value_type;
    using reference = value_type;
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };
    const_iterator() = default;
    explicit const_iterator(Table::const_iterator at) : at_(at) {}
    value_type operator*() const { return {at_->first, *at_->second}; }
    pointer operator->() const { return {**this}; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    Table::const_iterator at_;
  };

  RepresentativeMap();
  RepresentativeMap(RepresentativeMap&&) noexcept = default;
  RepresentativeMap& operator=(RepresentativeMap&&) noexcept = default;
  RepresentativeMap(const RepresentativeMap&) = delete;
  RepresentativeMap& operator=(const RepresentativeMap&) = delete;
  ~RepresentativeMap() = default;

  size_t size() const { return table_->size(); }
  bool empty() const { return table_->empty(); }
  const_iterator begin() const { return const_iterator(table_->begin()); }
  const_iterator end() const { return const_iterator(table_->end()); }
  const_iterator find(std::string_view path) const { return const_iterator(table_->find(path)); }
  size_t count(std::string_view path) const { return table_->count(path); }
  bool contains(std::string_view path) const { return table_->contains(path); }
  const FragmentId& at(std::string_view path) const { return *table_->at(path); }
  void reserve(size_t count) { table_->reserve(count); }
  // Adds path -> id (which must outlive the map) unless the path is present.
  void emplace(std::string_view path, const FragmentId& id) { table_->emplace(path, &id); }
  // The same paths with equal ids.
  bool operator==(const RepresentativeMap& o) const;

 private:
  // The table is placed in the arena and never destroyed (it holds nothing
  // else to let go of): the arena frees it whole.
  std::unique_ptr<Arena> arena_;
  Table* table_;
};
RepresentativeMap representative_fragment_by_path(std::span<const Fragment> fragments);
// The same, looking at `run` (when given) every 4,096 fragments: once it
// stops, the map is empty, for callers that only look paths up in it.
RepresentativeMap representative_fragment_by_path(std::span<const Fragment> fragments, const RunPtr& run);
RepresentativeMap representative_fragment_by_path_refs(std::span<const Fragment* const> fragments);
// The same over some of the fragments, looking at `run` likewise: a builder
// whose files are all in the list takes an empty map for a stopped run.
RepresentativeMap representative_fragment_by_path_refs(std::span<const Fragment* const> fragments, const RunPtr& run);
// Whether `candidate` should replace `kept` as its file's representative
// under that rule (for builders that keep their own per-file tables).
bool better_representative(const Fragment& candidate, const Fragment& kept);

}  // namespace quorvel
