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

namespace {

size_t pair_hash(const FragmentId& source, const FragmentId& target) {
  return EdgePairHash()(EdgePair{source, target});
}

}  // namespace

size_t EdgeMap::slot_of(const FragmentId& source, const FragmentId& target) const {
  const size_t mask = slots_.size() - 1;
  for (size_t slot = pair_hash(source, target) & mask;; slot = (slot + 1) & mask) {
    const uint32_t at = slots_[slot];
    if (at == 0) return slot;
    const EdgePair& key = entries_[at - 1].first;
    if (key.source == source && key.target == target) return slot;
  }
}

void EdgeMap::rehash(size_t slots) {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t slot = pair_hash(entries_[i].first.source, entries_[i].first.target) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(i + 1);
  }
}

void EdgeMap::reserve(size_t n) {
  entries_.reserve(n);
  size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

bool EdgeMap::offer(const FragmentId& source, const FragmentId& target, double weight) {
  if (slots_.empty()) rehash(16);
  size_t slot = slot_of(source, target);
  if (slots_[slot] != 0) {
    // `!(weight > x)` also refuses NaN.
    double& stored = entries_[slots_[slot] - 1].second;
    if (!(weight > stored)) return false;
    stored = weight;
    return true;
  }
  if (!(weight > 0.0)) return false;
  // At most half the slots in use, so that probes stay short.
  if (2 * (entries_.size() + 1) > slots_.size()) {
    rehash(2 * slots_.size());
    slot = slot_of(source, target);
  }
  entries_.push_back({EdgePair{source, target}, weight});
  slots_[slot] = static_cast<uint32_t>(entries_.size());
  return true;
}

std::optional<double> EdgeMap::weight(const FragmentId& source, const FragmentId& target) const {
  if (slots_.empty()) return std::nullopt;
  const uint32_t at = slots_[slot_of(source, target)];
  if (at == 0) return std::nullopt;
  return entries_[at - 1].second;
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
