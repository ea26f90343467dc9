#pragma once
// The state of one budgeted interval selection and the utility it maximises:
// every need of the change has a coverage (the best relatedness plus score
// term of any selected fragment for it) and contributes its weight times the
// square root of that coverage; two bonus terms reward high-scoring
// fragments. candidate_density turns a fragment's marginal utility into a
// priority per token, discounted by its directory distance from the changed
// code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "interval/score_index.h"
#include "interval/span_index.h"
#include "scoring/scored_state.h"
#include "types/identifiers.h"

namespace quorvel {

// ---- Need keys and views ----

struct NeedKey {
  std::string role;
  std::string name;
};
struct NeedKeyView {
  std::string_view role;
  std::string_view name;
};
struct NeedKeyHash {
  using is_transparent = void;
  size_t operator()(NeedKeyView k) const noexcept;
  size_t operator()(const NeedKey& k) const noexcept { return (*this)(NeedKeyView{k.role, k.name}); }
};
struct NeedKeyEq {
  using is_transparent = void;
  static NeedKeyView view(const NeedKey& k) { return {k.role, k.name}; }
  static NeedKeyView view(NeedKeyView k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    NeedKeyView x = view(a);
    NeedKeyView y = view(b);
    return x.role == y.role && x.name == y.name;
  }
};
template <class V>
using NeedKeyMap = std::unordered_map<NeedKey, V, NeedKeyHash, NeedKeyEq>;

// A need as the utility reads it; borrows its strings.
struct NeedView {
  std::string_view role;
  std::string_view name;
  const Text* path = nullptr;  // null: not located in a file
  double weight = 0.0;
};

inline NeedView view_of(const Need& n) { return NeedView{n.role, n.name, n.path.get(), n.weight}; }

// A fragment's label lower-cased (full Unicode lower-casing), borrowed from
// the label when it has nothing to lower.
class LoweredLabel {
 public:
  explicit LoweredLabel(const Fragment& f);
  LoweredLabel(const LoweredLabel&) = delete;  // the text may point into the storage
  LoweredLabel& operator=(const LoweredLabel&) = delete;
  bool present() const { return present_; }
  std::string_view text() const { return text_; }

 private:
  bool present_ = false;
  std::string storage_;
  std::string_view text_;
};

// A set of names as one bit per cheap hash (length and first and last 8
// bytes): most texts that are not in the set are turned away without a full
// lookup; a set bit only says "maybe".
class NameFilter {
 public:
  NameFilter() : bits_(kBits / 64, 0) {}
  void add(std::string_view name) {
    const uint32_t s = slot(name);
    bits_[s / 64] |= uint64_t{1} << (s % 64);
  }
  bool may_contain(std::string_view name) const {
    const uint32_t s = slot(name);
    return (bits_[s / 64] >> (s % 64)) & 1;
  }

 private:
  static constexpr size_t kBits = size_t{1} << 16;
  static uint32_t slot(std::string_view s) {
    uint64_t head = 0;
    uint64_t tail = 0;
    if (s.size() >= 8) {
      std::memcpy(&head, s.data(), 8);
      std::memcpy(&tail, s.data() + s.size() - 8, 8);
    } else {
      for (char c : s) head = head << 8 | static_cast<unsigned char>(c);
    }
    // The murmur finaliser over the mixed words.
    uint64_t h = head ^ ((tail * 0x9E3779B97F4A7C15ULL) >> 7 | (tail * 0x9E3779B97F4A7C15ULL) << 57) ^
                 (s.size() * 0xC2B2AE3D27D4EB4FULL);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDULL;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ULL;
    h ^= h >> 33;
    return static_cast<uint32_t>(h & (kBits - 1));
  }
  std::vector<uint64_t> bits_;
};

// The needs of a selection with lookups by name and by impact location, so
// that a fragment is compared only with the needs that can relate to it.
class NeedList {
 public:
  // Borrows `needs`, which must outlive the list.
  explicit NeedList(const std::vector<Need>& needs);

  const std::vector<Need>& needs() const { return *needs_; }
  bool empty() const { return needs_->empty(); }
  // Ascending indices of the needs with a possibly positive relatedness to f:
  // those named by its lower-cased label or by one of its identifiers, and the
  // impact needs located in its file.
  void related_needs(const Fragment& f, const LoweredLabel& label, std::vector<uint32_t>& out) const;

  // The pieces of related_needs: the label and impact-location needs; the
  // needs named by the identifiers; the need named by one text.
  void related_needs_without_identifiers(const Fragment& f, const LoweredLabel& label,
                                         std::vector<uint32_t>& out) const {
    if (label.present()) add_named_need(label.text(), out);
    if (const std::vector<uint32_t>* impact = impact_needs_in(f.path()))
      out.insert(out.end(), impact->begin(), impact->end());
  }
  // The impact needs located in a file; null when there are none.
  const std::vector<uint32_t>* impact_needs_in(std::string_view path) const {
    if (impact_by_path_.empty()) return nullptr;
    auto it = impact_by_path_.find(path);
    return it == impact_by_path_.end() ? nullptr : &it->second;
  }
  void add_identifier_needs(const IdentifierList& identifiers, std::vector<uint32_t>& out) const;
  void add_named_need(std::string_view name, std::vector<uint32_t>& out) const {
    if (!name_filter_.may_contain(name)) return;
    auto it = by_name_.find(name);
    if (it != by_name_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  // Whether add_identifier_needs walks the identifiers (rather than the names).
  bool walks_identifiers(const IdentifierList& identifiers) const;
  // The indices of the needs with this name (ascending), or null.
  const std::vector<uint32_t>* named(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &it->second;
  }

 private:
  const std::vector<Need>* needs_;
  std::unordered_map<std::string_view, std::vector<uint32_t>> by_name_;
  std::unordered_map<std::string_view, std::vector<uint32_t>> impact_by_path_;
  NameFilter name_filter_;
};

// A need related to a fragment with its relatedness (before any path-role
// weighting); both depend on the fragment and the need alone.
struct RelatedNeed {
  uint32_t need;  // index into the need list
  double relatedness;
};
using RelatedNeeds = std::span<const RelatedNeed>;

// Each fragment's related needs with their relatedness, worked out once for a
// list of fragments, so that repeated gains skip the lookups.
class RelatedNeedsTable {
 public:
  // Empty when the list has no needs (the identifier needs apply then), or
  // once `stopped` (when given, asked every so many fragments) answers true.
  RelatedNeedsTable(std::span<const Fragment> fragments, const NeedList& needs,
                    const std::function<bool()>& stopped = {});
  // The related needs of fragments[i]; null when not worked out.
  const RelatedNeeds* of(size_t i) const { return spans_.empty() ? nullptr : &spans_[i]; }

 private:
  std::vector<RelatedNeed> entries_;
  std::vector<RelatedNeeds> spans_;
};

// Iterator step over a fragment's identifier list: the need of the next
// identifier (role "definition", no path, weight 0.5).
std::optional<NeedView> next_identifier_need(const IdentifierList& identifiers,
                                             IdentifierList::const_iterator& cursor);

// ---- Utility state ----

struct UtilityState {
  NeedKeyMap<double> coverage;
  NeedKeyMap<double> need_weights;
  std::unordered_set<std::string> core_dirs;
  std::shared_ptr<const PathRoleWeights> path_role_weights;  // shared, never changed; null: none
  double total = 0.0;
  double eta = 0.2;
  double structural_bonus_weight = 0.1;
  double r_cap = 1.0;
  double proximity_decay = 0.3;

  // Derived from core_dirs: the components of each core directory.
  std::vector<std::vector<std::string>> core_dir_components;
  // Per path, the proximity factor (core_dirs never change in a selection),
  // and the last path asked for, which the next fragment usually shares.
  mutable PathMap<double> proximity_cache;
  mutable std::string proximity_last_path;
  mutable double proximity_last = -1.0;
  // For the relatedness bonus: per need of a need list, its coverage entry,
  // and the sum over the list of min(coverage, 1) until the next record.
  struct CoverageSlots {
    const std::vector<Need>* needs = nullptr;
    std::vector<const double*> slots;  // null: the need is not covered yet
    std::optional<double> sum;
    CoverageSlots() = default;
    // A copy starts empty: the slots point into the source's map.
    CoverageSlots(const CoverageSlots&) {}
    CoverageSlots& operator=(const CoverageSlots&) {
      needs = nullptr;
      slots.clear();
      sum.reset();
      return *this;
    }
  };
  mutable CoverageSlots coverage_slots;
};

struct SelectionState {
  std::vector<Fragment> selected;  // in acceptance order
  SpanIndex intervals;
  UtilityState utility;
  FragmentIdSet substitute_ids;
  uint32_t remaining = 0;
};

struct CoverageUpdate {
  std::string_view role;  // borrowed from the need or the fragment
  std::string_view name;
  double new_coverage = 0.0;
  double need_weight = 0.0;
};

struct GainReport {
  std::vector<CoverageUpdate> updates;
  double gain = 0.0;
  double relatedness_bonus_term = 0.0;
  double structural_bonus_term = 0.0;
  bool matched = false;

  double total_gain() const { return gain + relatedness_bonus_term + structural_bonus_term; }
};

SelectionState new_selection_state(const CoreSet& core, const ScoreMap& scores, uint32_t budget,
                                   std::shared_ptr<const PathRoleWeights> path_role_weights);
// The same over a flat copy of the score map.
SelectionState new_selection_state(const CoreSet& core, const ScoreIndex& scores, uint32_t budget,
                                   std::shared_ptr<const PathRoleWeights> path_role_weights);

// gain + relatedness_bonus_term + structural_bonus_term of marginal_gain,
// without collecting the updates. `related`, when given, holds f's related
// needs (RelatedNeedsTable).
double marginal_total_gain(const Fragment& f, const NeedList& needs, const UtilityState& u, double score,
                           const RelatedNeeds* related = nullptr);
double candidate_density(const Fragment& f, const NeedList& needs, const UtilityState& u, double score,
                         const RelatedNeeds* related = nullptr);
void record_fragment_utility(const Fragment& f, const NeedList& needs, UtilityState& u, double score);
double utility_value(const UtilityState& u);

}  // namespace quorvel
