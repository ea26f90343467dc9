#pragma once
// Fragment identity (a path and a line range with its fixed hash) and the
// root-relative path helpers.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "types/shared_text.h"
#include "util/node_pool.h"

namespace quorvel {

struct FragmentId {
  SharedText path;  // repository-relative, '/'-separated
  uint32_t start_line = 1;
  uint32_t end_line = 1;  // inclusive, never below start_line
  uint64_t hash = 0;

  // The empty path, line 1 to 1 (never a null path).
  FragmentId();
  // The end line is raised to the start line when it is below it.
  FragmentId(SharedText path, uint32_t start, uint32_t end);
  static FragmentId make(std::string_view path, uint32_t start, uint32_t end) {
    return FragmentId(make_shared_text(path), start, end);
  }

  std::string_view path_str() const { return path->view(); }
  bool operator==(const FragmentId& o) const;
  // Path bytes, then start line, then end line.
  bool operator<(const FragmentId& o) const;
  int compare(const FragmentId& o) const;
};

struct FragmentIdHash {
  size_t operator()(const FragmentId& id) const noexcept { return static_cast<size_t>(id.hash); }
};

// Sets and maps by fragment: they can hold an entry per fragment of a large
// change, so their nodes come from a pool of their own (see node_pool.h).
// A set that also removes ids one by one (flat sets, in
// fragment_id_index.h, do not).
using FragmentIdNodeSet =
    std::unordered_set<FragmentId, FragmentIdHash, std::equal_to<FragmentId>, NodePoolAllocator<FragmentId>>;
template <class V>
using FragmentIdMap = std::unordered_map<FragmentId, V, FragmentIdHash, std::equal_to<FragmentId>,
                                         NodePoolAllocator<std::pair<const FragmentId, V>>>;


}  // namespace quorvel

template <>
struct std::hash<quorvel::FragmentId> {
  size_t operator()(const quorvel::FragmentId& id) const noexcept { return id.hash; }
};
