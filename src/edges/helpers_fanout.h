#pragma once
// Fan-out bounds of the language builders, so that no rule grows with the
// square of a repository:
// - "every member of a group links to every other" rules (fragments of one
//   package or namespace, parts of one partial type): a small group links all
//   its pairs; in a larger one each member links to a window of its
//   neighbours in list order;
// - definition look-ups: a name defined in more than 8 files links nowhere,
//   like every other reference that could mean too many files.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "edges/base.h"
#include "edges/helpers_semantic.h"
#include "types/fragment_id.h"
#include "util/text.h"

namespace quorvel {

// The most other members one member of a group links to.
inline constexpr size_t kGroupFanOut = 32;

// Calls f(j) for every position j != position linked from `position` in a
// group of `count` members: all of them when count <= kGroupFanOut + 1, else
// the kGroupFanOut members of the window of kGroupFanOut + 1 positions
// centred on `position` (shifted inwards at the ends of the list).
template <class F>
void for_each_group_neighbour(size_t count, size_t position, F&& f) {
  size_t begin = 0, end = count;
  if (count > kGroupFanOut + 1) {
    const size_t half = kGroupFanOut / 2;
    begin = std::min(position > half ? position - half : 0, count - (kGroupFanOut + 1));
    end = begin + kGroupFanOut + 1;
  }
  for (size_t j = begin; j < end; ++j)
    if (j != position) f(j);
}

// The most files a defined name may lie in and still be linked.
inline constexpr size_t kMaxDefinitionFiles = 8;

// Name -> the fragments that define it (in the order added, repeats kept),
// with the distinct files they lie in. Keys are taken as given.
class DefinitionIndex {
 public:
  void add(const std::string& name, const FragmentId& id);
  // The defining fragments, or null when none or when they lie in more than
  // kMaxDefinitionFiles files.
  const std::vector<FragmentId>* targets(const std::string& name) const;
  // The defining fragments whatever their number of files, or null.
  const std::vector<FragmentId>* all(const std::string& name) const;
  // The number of distinct files defining the name.
  size_t file_count(const std::string& name) const;
  // Links `source` to each of `targets(name)` other than itself; whether the
  // name had targets.
  bool link(EdgeMap& edges, const FragmentId& source, const std::string& name, double weight,
            double reverse_factor) const;

 private:
  struct Entry {
    std::vector<FragmentId> fragments;
    std::unordered_set<std::string_view> files;  // views of the ids' shared paths
  };
  std::unordered_map<std::string, Entry> entries_;
};

// The fragments of one language, the names each one defines and the index
// of those names (lower-cased keys when `lower_keys`).
struct LanguageDefinitions {
  std::vector<const Fragment*> fragments;
  std::vector<std::unordered_set<std::string>> own;
  DefinitionIndex index;
};

template <class IsLanguage, class Define>
LanguageDefinitions index_language_definitions(std::span<const Fragment> all, IsLanguage&& is_language,
                                               Define&& define, bool lower_keys) {
  LanguageDefinitions out;
  out.fragments = fragments_where(all, [&](const std::string& p) { return is_language(p); });
  out.own.resize(out.fragments.size());
  for (size_t i = 0; i < out.fragments.size(); ++i) {
    const Fragment& f = *out.fragments[i];
    out.own[i] = define(fragment_text(f));
    for (const std::string& name : out.own[i]) out.index.add(lower_keys ? to_lower(name) : name, f.id);
  }
  return out;
}

}  // namespace quorvel
