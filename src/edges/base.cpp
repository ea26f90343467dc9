#include "edges/base.h"

#include <array>

#include "edges/weights.h"

namespace quorvel {

namespace {

constexpr std::array<std::string_view, kEdgeCategoryCount> kCategoryTexts = {
    "semantic", "structural", "sibling",    "config",  "config_generic",
    "document", "similarity", "history",    "test_edge", "generic",
};

}  // namespace

EdgeCategory edge_category_from_name(std::string_view name) {
  // "generic" has no branch of its own: it arrives through the default.
  for (size_t i = 0; i + 1 < kCategoryTexts.size(); ++i)
    if (kCategoryTexts[i] == name) return static_cast<EdgeCategory>(i);
  return EdgeCategory::Generic;
}

std::string_view edge_category_text(EdgeCategory category) {
  const auto i = static_cast<size_t>(category);
  return i < kCategoryTexts.size() ? kCategoryTexts[i] : kCategoryTexts.back();
}

bool EdgeMap::offer(const FragmentId& source, const FragmentId& target, double weight) {
  // `!(weight > x)` also refuses NaN.
  auto it = map_.find(EdgePair{source, target});
  if (it == map_.end()) {
    if (!(weight > 0.0)) return false;
    map_.emplace(EdgePair{source, target}, weight);
    return true;
  }
  if (!(weight > it->second)) return false;
  it->second = weight;
  return true;
}

std::optional<double> EdgeMap::weight(const FragmentId& source, const FragmentId& target) const {
  auto it = map_.find(EdgePair{source, target});
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void add_edge_with_reverse(EdgeMap& edges, const FragmentId& source, const FragmentId& target, double weight,
                           double reverse_factor) {
  edges.offer(source, target, weight);
  edges.offer(target, source, weight * reverse_factor);
}

void add_edge_keep_max(EdgeMap& edges, const FragmentId& source, const FragmentId& target, double weight) {
  edges.offer(source, target, weight);
}

void add_edge_of_kind(EdgeMap& edges, const FragmentId& source, const FragmentId& target, std::string_view kind) {
  const EdgeTypeWeight& w = edge_type_weight(kind);
  add_edge_with_reverse(edges, source, target, w.weight, w.reverse_factor);
}

void FileTextIndex::insert(std::string_view path, SharedStr text) {
  texts_.insert_or_assign(normalized_path_text(path), std::move(text));
}

const SharedStr* FileTextIndex::find(std::string_view path) const {
  auto it = texts_.find(normalized_path_text(path));
  return it == texts_.end() ? nullptr : &it->second;
}

std::vector<std::string> EdgeBuilder::related_files(std::span<const std::string>, std::span<const std::string>,
                                                    RepoRoot, const FileTextIndex*) const {
  return {};
}

std::string builder_name_from_type(std::string_view type_name) {
  if (size_t colon = type_name.rfind("::"); colon != std::string_view::npos) type_name.remove_prefix(colon + 2);
  constexpr std::string_view kSuffix = "EdgeBuilder";
  while (type_name.ends_with(kSuffix)) type_name.remove_suffix(kSuffix.size());
  std::string name(type_name);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

}  // namespace quorvel
