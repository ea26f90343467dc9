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

}  // namespace quorvel
