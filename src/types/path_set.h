#pragma once
// Path-keyed sets and maps: they hash the path bytes and accept string_view
// keys.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quorvel {

struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using PathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;
template <class V>
using PathMap = std::unordered_map<std::string, V, PathHash, std::equal_to<>>;

// Adds `path` unless it is there: found by the view, the path copied only
// when it is inserted. Whether it was inserted.
inline bool insert_path(PathSet& set, std::string_view path) {
  if (set.find(path) != set.end()) return false;
  set.emplace(path);
  return true;
}

// The entry of `path`, value-initialised when new: found by the view, the
// path copied only when it is inserted.
template <class V>
V& path_entry(PathMap<V>& map, std::string_view path) {
  auto it = map.find(path);
  if (it == map.end()) it = map.try_emplace(std::string(path)).first;
  return it->second;
}

}  // namespace quorvel
