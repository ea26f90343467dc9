/*
 * Gathers the weighted edges of a builder under dense 32-bit numbers instead of full fragment ids.
 * A map takes the numbering installed on its thread when it is constructed, so the guard has to be
 * in place first, and the numbering must outlive the map. Ids the numbering lacks get numbers of
 * the map's own after its range. Each offer packs two numbers into one key, probes a table of
 * positions and keeps the larger weight. The rest converts category names, indexes file texts by
 * normalized path and derives builder names.
 */
#include "edges/base.h"

#include <array>
#include <limits>
#include <stdexcept>

#include "edges/base_internal.h"
#include "edges/parallel.h"
#include "edges/weights.h"
#include "util/paths.h"

namespace quorvel {

namespace {

// The order must follow the EdgeCategory enumerators, since both conversions use the position as
// the value. "generic" has to stay last: one lookup skips the last entry and the other falls back
// to it.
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
  // A value past the table, such as kNoEdgeCategory (10), reads as "generic".
  const auto i = static_cast<size_t>(category);
  return i < kCategoryTexts.size() ? kCategoryTexts[i] : kCategoryTexts.back();
}

// ---- Node numbering ----

NodeNumbering::NodeNumbering(std::span<const Fragment> fragments, std::span<const FragmentId> nodes,
                             const FragmentIdIndex& index)
    : fragment_count_(fragments.size()), nodes_(nodes), index_(&index) {
  if (!fragments.empty()) first_id_ = reinterpret_cast<uintptr_t>(&fragments[0].id);
  fragment_node_.resize(fragments.size());
  // Each call writes only its own element of the presized vector, so the workers need no lock.
  parallel_each(fragments.size(), [&](size_t i) { fragment_node_[i] = index.at(fragments[i].id); });
}

std::optional<uint32_t> NodeNumbering::number_of(const FragmentId& id) const {
  // The id member of one of the fragments: its position tells its node.
  const uintptr_t at = reinterpret_cast<uintptr_t>(&id);
  // An id at first_id_ + 2 * sizeof(Fragment) belongs to fragment 2, and no hashing is needed. The
  // comparison comes first because the unsigned subtraction would wrap for a lower address. A
  // remainder, or a quotient past the last fragment, means the id lives elsewhere, such as in a
  // copy, and goes through the index.
  if (at >= first_id_ && fragment_count_ != 0) {
    const uintptr_t offset = at - first_id_;
    if (offset % sizeof(Fragment) == 0 && offset / sizeof(Fragment) < fragment_count_)
      return fragment_node_[offset / sizeof(Fragment)];
  }
  auto it = index_->find(id);
  if (it == index_->end()) return std::nullopt;
  return it->second;
}

namespace {

thread_local const NodeNumbering* t_node_numbering = nullptr;

}  // namespace

const NodeNumbering* current_node_numbering() { return t_node_numbering; }

// Guards nest: each restores the numbering it found, so they must end in reverse order on the
// thread that made them.
NodeNumberingGuard::NodeNumberingGuard(const NodeNumbering* numbering) : previous_(t_node_numbering) {
  t_node_numbering = numbering;
}

NodeNumberingGuard::~NodeNumberingGuard() { t_node_numbering = previous_; }

// ---- Edge map ----

EdgeMap::value_type EdgeMap::const_iterator::operator*() const {
  const Entry& e = map_->entries_[at_];
  return {EdgePair{map_->id_of(e.source), map_->id_of(e.target)}, e.weight};
}

std::optional<uint32_t> EdgeMap::find_number(const FragmentId& id) const {
  if (numbering_)
    if (std::optional<uint32_t> n = numbering_->number_of(id)) return n;
  auto it = own_numbers_.find(id);
  if (it == own_numbers_.end()) return std::nullopt;
  return it->second;
}

// With a numbering of 100 nodes, the first id unknown to it gets 100 and the next 101; id_of(101)
// then reads own_ids_[1]. Lookups use find_number instead, which never assigns a number.
uint32_t EdgeMap::number_of(const FragmentId& id) {
  if (numbering_)
    if (std::optional<uint32_t> n = numbering_->number_of(id)) return *n;
  const size_t first_own = numbering_ ? numbering_->size() : 0;
  auto [it, fresh] = own_numbers_.try_emplace(id, static_cast<uint32_t>(first_own + own_ids_.size()));
  if (fresh) {
    if (it->second == std::numeric_limits<uint32_t>::max()) throw std::length_error("too many fragment ids in one edge map");
    own_ids_.push_back(id);
  }
  return it->second;
}

const FragmentId& EdgeMap::id_of(uint32_t number) const {
  const size_t first_own = numbering_ ? numbering_->size() : 0;
  return number < first_own ? numbering_->id_of(number) : own_ids_[number - first_own];
}

// Needs a table that is current and not empty. The mask works only for a power-of-two size, and
// the loop ends only because some slot is always free.
size_t EdgeMap::slot_of(uint64_t key) const {
  const size_t mask = slots_.size() - 1;
  for (size_t slot = edge_key_hash(key) & mask;; slot = (slot + 1) & mask) {
    const uint32_t at = slots_[slot];
    if (at == 0) return slot;
    const Entry& e = entries_[at - 1];
    if (edge_key(e.source, e.target) == key) return slot;
  }
}

void EdgeMap::rehash(size_t slots) const {
  slots_.assign(slots, 0);
  const size_t mask = slots - 1;
  // The stored pairs are distinct, so a free slot is enough and no keys are compared.
  for (size_t i = 0; i < entries_.size(); ++i) {
    size_t slot = edge_key_hash(edge_key(entries_[i].source, entries_[i].target)) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(i + 1);
  }
  slots_stale_ = false;
}

void EdgeMap::reserve(size_t n) {
  entries_.reserve(n);
  // After a bulk assignment the map may hold more than `n` entries, so the table is sized for the
  // larger count.
  if (slots_stale_ || 2 * n > slots_.size()) rehash_for(std::max(n, entries_.size()));
}

void EdgeMap::assign_distinct(std::vector<Entry> entries) {
  // Slots hold position + 1 in 32 bits, with 0 kept for empty, which bounds the number of entries.
  if (entries.size() >= std::numeric_limits<uint32_t>::max()) throw std::length_error("too many edges in one edge map");
  entries_ = std::move(entries);
  std::vector<uint32_t>().swap(slots_);
  slots_stale_ = !entries_.empty();
}

// own_ids_ stays untouched, so id_of still resolves the numbers in the entries handed over.
std::vector<EdgeMap::Entry> EdgeMap::take_entries() {
  std::vector<Entry> taken = std::move(entries_);
  entries_.clear();
  std::vector<uint32_t>().swap(slots_);
  slots_stale_ = false;
  return taken;
}

void EdgeMap::rehash_for(size_t entries) const {
  // 8 entries fit in 16 slots; 9 need 18, so the table grows to 32.
  size_t slots = 16;
  while (slots < 2 * entries) slots *= 2;
  rehash(slots);
}

bool EdgeMap::offer_numbers(uint32_t source, uint32_t target, double weight) {
  if (slots_.empty() || slots_stale_) rehash_for(entries_.size() + 1);
  const uint64_t key = edge_key(source, target);
  size_t slot = slot_of(key);
  if (slots_[slot] != 0) {
    // `!(weight > x)` also refuses NaN.
    double& stored = entries_[slots_[slot] - 1].weight;
    if (!(weight > stored)) return false;
    stored = weight;
    return true;
  }
  // Refused before anything grows or is appended, so a zero, negative or NaN weight leaves no
  // entry behind.
  if (!(weight > 0.0)) return false;
  // At most half the slots in use, so that probes stay short.
  if (2 * (entries_.size() + 1) > slots_.size()) {
    rehash(2 * slots_.size());
    // The rehash moved the slots, so the position found earlier no longer holds.
    slot = slot_of(key);
  }
  entries_.push_back({source, target, weight});
  slots_[slot] = static_cast<uint32_t>(entries_.size());
  return true;
}

std::optional<double> EdgeMap::weight(const FragmentId& source, const FragmentId& target) const {
  if (entries_.empty()) return std::nullopt;
  const std::optional<uint32_t> s = find_number(source);
  if (!s) return std::nullopt;
  const std::optional<uint32_t> t = find_number(target);
  if (!t) return std::nullopt;
  // Entries exist at this point, so the table is either current or marked stale; it is never
  // missing unnoticed.
  if (slots_stale_) rehash_for(entries_.size());
  const uint32_t at = slots_[slot_of(edge_key(*s, *t))];
  if (at == 0) return std::nullopt;
  return entries_[at - 1].weight;
}

void add_edge_with_reverse(EdgeMap& edges, const FragmentId& source, const FragmentId& target, double weight,
                           double reverse_factor) {
  edges.offer(source, target, weight);
  // Weight 0.8 with factor 0.5 offers 0.4 backwards; a factor of 0 stores no reverse edge. When
  // source and target are equal, both offers meet in one pair and the larger stays.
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
  // A later text for the same normalized path replaces the earlier one.
  texts_.insert_or_assign(normalized_path(path, LeadingDot::Kept), std::move(text));
}

const SharedStr* FileTextIndex::find(std::string_view path) const {
  auto it = texts_.find(normalized_path(path, LeadingDot::Kept));
  return it == texts_.end() ? nullptr : &it->second;
}

std::vector<std::string> EdgeBuilder::related_files(std::span<const std::string>, std::span<const std::string>,
                                                    RepoRoot, const FileTextIndex*) const {
  return {};
}

// The namespace goes first, then the suffix, so a type named just "EdgeBuilder" yields an empty
// name.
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
