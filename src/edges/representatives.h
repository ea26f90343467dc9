#pragma once
// One representative fragment per file, for the builders that link files
// rather than fragments.
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "resource/run_state.h"
#include "types/fragment.h"
#include "types/fragment_id.h"

namespace quorvel {

// Path text (as it stands in the id) -> the file's representative fragment:
// the largest token count, then the smaller start line, then the smaller end
// line; among complete ties the first in the list. The keys are views of the
// fragments' paths (no copy of each path to free), valid while the
// fragments are. The table's nodes live in an arena of the map's own, freed
// at once with it, where a node-based map over every file freed one block
// per file. Lookups read as an unordered map's.
class RepresentativeMap {
 public:
  using Table = std::pmr::unordered_map<std::string_view, FragmentId>;
  using const_iterator = Table::const_iterator;
  using value_type = Table::value_type;

  RepresentativeMap() : arena_(std::make_unique<std::pmr::monotonic_buffer_resource>()), table_(arena_.get()) {}
  RepresentativeMap(RepresentativeMap&&) noexcept = default;
  RepresentativeMap& operator=(RepresentativeMap&& other) noexcept {
    if (this != &other) {
      this->~RepresentativeMap();
      ::new (this) RepresentativeMap(std::move(other));
    }
    return *this;
  }
  RepresentativeMap(const RepresentativeMap&) = delete;
  RepresentativeMap& operator=(const RepresentativeMap&) = delete;
  ~RepresentativeMap() = default;

  size_t size() const { return table_.size(); }
  bool empty() const { return table_.empty(); }
  const_iterator begin() const { return table_.begin(); }
  const_iterator end() const { return table_.end(); }
  const_iterator find(std::string_view path) const { return table_.find(path); }
  size_t count(std::string_view path) const { return table_.count(path); }
  bool contains(std::string_view path) const { return table_.contains(path); }
  const FragmentId& at(std::string_view path) const { return table_.at(path); }
  void reserve(size_t count) { table_.reserve(count); }
  // Adds path -> id unless the path is present.
  void emplace(std::string_view path, const FragmentId& id) { table_.emplace(path, id); }
  bool operator==(const RepresentativeMap& o) const { return table_ == o.table_; }

 private:
  // Declared first, so that it outlives the table.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_;
  Table table_;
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
