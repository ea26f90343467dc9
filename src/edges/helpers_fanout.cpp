/*
 * Maps each defined name to its defining fragments and the files they lie in, so that linking can
 * skip names spread over too many files.
 */
#include "edges/helpers_fanout.h"

namespace quorvel {

void DefinitionIndex::add(const std::string& name, const FragmentId& id) {
  Entry& e = entries_[name];
  e.fragments.push_back(id);
  // The view reads the path through the id just stored, not through the caller's.
  e.files.insert(std::string_view(*e.fragments.back().path));
}

const std::vector<FragmentId>* DefinitionIndex::targets(const std::string& name) const {
  auto it = entries_.find(name);
  // The limit counts files, not fragments: ten definitions in one file count once.
  if (it == entries_.end() || it->second.files.size() > kMaxDefinitionFiles) return nullptr;
  return &it->second.fragments;
}

const std::vector<FragmentId>* DefinitionIndex::all(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second.fragments;
}

size_t DefinitionIndex::file_count(const std::string& name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? 0 : it->second.files.size();
}

bool DefinitionIndex::link(EdgeMap& edges, const FragmentId& source, const std::string& name, double weight,
                           double reverse_factor) const {
  const std::vector<FragmentId>* list = targets(name);
  if (!list) return false;
  for (const FragmentId& t : *list)
    if (!(t == source)) add_edge_with_reverse(edges, source, t, weight, reverse_factor);
  // True even when the source is the sole definer and no edge was added.
  return true;
}

}  // namespace quorvel
