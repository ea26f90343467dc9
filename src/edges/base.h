#pragma once
// What every edge builder shares: the ten edge categories, the edge map that a
// builder fills (larger weights win, a reverse edge on request), the
// `EdgeBuilder` interface with its defaults and its naming rule, and the map of
// already-read file texts that structural discovery hands to `related_files`.
//
// This header is the builders' front door: it includes the builders' shared
// toolkit at its end (representative fragments, the reference index and its
// link rules, capture helpers, path and module helpers, the stop of a
// related-files operation), so that a builder needs only this one include.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/fragment.h"
#include "types/fragment_id.h"
#include "types/fragment_id_index.h"
#include "types/shared_str.h"

namespace quorvel {

// ---- Edge categories ----

enum class EdgeCategory : uint8_t {
  Semantic,
  Structural,
  Sibling,
  Config,
  ConfigGeneric,
  Document,
  Similarity,
  History,
  TestEdge,
  Generic,
};
inline constexpr int kEdgeCategoryCount = 10;
// One byte that stands for "no category" where an optional category is kept
// in a byte (one past `Generic`).
inline constexpr uint8_t kNoEdgeCategory = 10;

// The category whose text equals `name` byte for byte; anything else is
// generic (no trimming, no case folding).
EdgeCategory edge_category_from_name(std::string_view name);
// "semantic", "structural", "sibling", "config", "config_generic", "document",
// "similarity", "history", "test_edge", "generic".
std::string_view edge_category_text(EdgeCategory category);

// ---- Edge map ----

struct EdgePair {
  FragmentId source;
  FragmentId target;
  bool operator==(const EdgePair& o) const { return source == o.source && target == o.target; }
};

// Dense numbers for the fragment ids of one run of the edge stage: the
// graph's node numbering. The stage installs it on each thread that runs a
// builder, so that the edge maps made there key their pairs by node number
// and hand them over without looking any id up again. An id of one of the
// fragments handed to the builders is numbered from its position alone.
class NodeNumbering {
 public:
  // `nodes` and `index` are the stage's node list and its index; all three
  // must outlive the numbering.
  NodeNumbering(std::span<const Fragment> fragments, std::span<const FragmentId> nodes,
                const FragmentIdIndex& index);
  std::optional<uint32_t> number_of(const FragmentId& id) const;
  const FragmentId& id_of(uint32_t number) const { return nodes_[number]; }
  size_t size() const { return nodes_.size(); }

 private:
  uintptr_t first_id_ = 0;  // address of fragments[0].id
  size_t fragment_count_ = 0;
  std::vector<uint32_t> fragment_node_;  // node of each fragment
  std::span<const FragmentId> nodes_;
  const FragmentIdIndex* index_;
};

// The numbering that edge maps made on this thread use (none: each map
// numbers its ids itself).
const NodeNumbering* current_node_numbering();
class NodeNumberingGuard {
 public:
  explicit NodeNumberingGuard(const NodeNumbering* numbering);
  ~NodeNumberingGuard();
  NodeNumberingGuard(const NodeNumberingGuard&) = delete;
  NodeNumberingGuard& operator=(const NodeNumberingGuard&) = delete;

 private:
  const NodeNumbering* previous_;
};

// A pair of numbers as one word, and its hash for open-addressing tables.
inline uint64_t edge_key(uint32_t source, uint32_t target) { return (static_cast<uint64_t>(source) << 32) | target; }
inline size_t edge_key_hash(uint64_t key) {
  key ^= key >> 31;
  key *= 0x9E3779B97F4A7C15ULL;
  key ^= key >> 29;
  return static_cast<size_t>(key);
}

// The edges one builder emits: ordered pair of fragment ids -> weight. A pair
// is stored only with a weight above the one already stored (an absent pair
// counts as 0), so weights never decrease and zero, negative and NaN weights
// are never stored; the order of offers never changes the result.
//
// Ids are kept as dense numbers: those of the numbering current on the thread
// that made the map (the run's nodes), and numbers of the map's own, after
// them, for other ids. Entries (16 bytes each) sit in one array in the order
// their pairs were first stored, found through an open-addressing table of
// positions, built when first needed (a map is used by one thread at a time,
// lookups included). Builders that number their fragments once (`number_of`)
// offer numbers directly.
class EdgeMap {
 public:
  struct Entry {
    // Left unset by default, so that a list sized to be written in parallel
    // is not first zeroed on one thread.
    Entry() noexcept {}
    Entry(uint32_t s, uint32_t t, double w) noexcept : source(s), target(t), weight(w) {}
    uint32_t source;
    uint32_t target;
    double weight;
  };
  // An entry with its ids, as iteration gives it.
  using value_type = std::pair<EdgePair, double>;

  class const_iterator {
   public:
    using value_type = EdgeMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    using iterator_category = std::input_iterator_tag;
    const_iterator(const EdgeMap* map, size_t at) : map_(map), at_(at) {}
    value_type operator*() const;
    const_iterator& operator++() { return ++at_, *this; }
    const_iterator operator++(int) { const_iterator old = *this; ++at_; return old; }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    const EdgeMap* map_;
    size_t at_;
  };

  EdgeMap() : numbering_(current_node_numbering()) {}

  // Stores `weight` for (source, target) when it exceeds the stored weight;
  // returns whether it did.
  bool offer(const FragmentId& source, const FragmentId& target, double weight) {
    return offer_numbers(number_of(source), number_of(target), weight);
  }
  bool offer_numbers(uint32_t source, uint32_t target, double weight);
  std::optional<double> weight(const FragmentId& source, const FragmentId& target) const;
  bool contains(const FragmentId& source, const FragmentId& target) const {
    return weight(source, target).has_value();
  }

  // The number of an id in this map (numbered now when it has none yet), and
  // the id of a number.
  uint32_t number_of(const FragmentId& id);
  const FragmentId& id_of(uint32_t number) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, entries_.size()}; }
  void reserve(size_t n);

  // The entries as numbers, in the order they were first stored, and the
  // numbering they rest on (null: the map's own numbers only).
  std::span<const Entry> entries() const { return entries_; }
  const NodeNumbering* numbering() const { return numbering_; }
  // How many numbers the map has given to ids of its own, after the
  // numbering's.
  size_t own_id_count() const { return own_ids_.size(); }

  // Replaces the entries with `entries`: pairs of numbers from `number_of`,
  // each pair once, weights above 0 (for builders that gather their edges in
  // parallel and keep the larger weight per pair themselves).
  void assign_distinct(std::vector<Entry> entries);
  // Hands the entries over whole and leaves the map without any (its ids
  // keep their numbers).
  std::vector<Entry> take_entries();

 private:
  std::optional<uint32_t> find_number(const FragmentId& id) const;
  // The slot that holds the pair, or the empty slot where it would go.
  size_t slot_of(uint64_t key) const;
  // The table of positions, rebuilt with room for `entries` (also from a
  // lookup, after a bulk assignment).
  void rehash_for(size_t entries) const;
  void rehash(size_t slots) const;

  const NodeNumbering* numbering_;
  std::vector<FragmentId> own_ids_;
  FragmentIdMap<uint32_t> own_numbers_;
  std::vector<Entry> entries_;
  mutable std::vector<uint32_t> slots_;  // 0: empty; else the entry's position + 1 (a power of two of them)
  mutable bool slots_stale_ = false;     // entries assigned in bulk, not yet in `slots_`
};

// Offers (source, target) with `weight`, then, whatever became of that,
// (target, source) with weight x reverse_factor.
void add_edge_with_reverse(EdgeMap& edges, const FragmentId& source, const FragmentId& target, double weight,
                           double reverse_factor);
// The forward offer alone (edges that must not get a reverse).
void add_edge_keep_max(EdgeMap& edges, const FragmentId& source, const FragmentId& target, double weight);

// ---- Texts already read by the caller ----

// Path -> file text, looked up by path compared component by component
// ("a//b/./c" finds "a/b/c"; a leading "/" is kept apart).
class FileTextIndex {
 public:
  void insert(std::string_view path, SharedStr text);
  // The text stored for `path`, or null.
  const SharedStr* find(std::string_view path) const;
  size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.empty(); }

 private:
  std::unordered_map<std::string, SharedStr> texts_;
};

// ---- The builder interface ----

// The repository root handed to the builders; absent when the caller has no
// repository.
using RepoRoot = std::optional<std::string_view>;

// An edge builder. Builders hold no fields: every operation may be called on a
// shared object from any thread, and `build` runs on a worker thread of the
// pool while other builders run on others, with the run installed as the
// thread's current run.
class EdgeBuilder {
 public:
  virtual ~EdgeBuilder() = default;

  // All fragments of the run; the builder decides which concern it and keeps
  // no reference to them after it returns. A builder with a long loop may call
  // `run_should_stop_at` (resource/run_state.h) with the entries its map
  // gained since its previous report, add the same number with
  // `add_thread_reported_contributions`, and stop early when it answers true.
  virtual EdgeMap build(std::span<const Fragment> fragments, RepoRoot root) const = 0;

  // Files among `candidates` that the changed files import or reference. The
  // default is the empty list.
  virtual std::vector<std::string> related_files(std::span<const std::string> changed,
                                                 std::span<const std::string> candidates, RepoRoot root,
                                                 const FileTextIndex* texts) const;

  // The builder's own category text; absent means the category of the
  // registry group it came from.
  virtual std::optional<std::string_view> category() const { return std::nullopt; }

  // The type name without its "EdgeBuilder" suffix, ASCII lower-cased
  // (implement with `builder_name_from_type`).
  virtual std::string name() const = 0;

  // Fallback builders' edges are kept only between files that no regular
  // semantic builder linked.
  virtual bool is_fallback() const { return false; }

  // Every edge kind whose weight `build` may look up in the edge-type weight
  // table, so that a test can check that the table holds them all. Builders
  // with fixed weights of their own list nothing.
  virtual std::vector<std::string_view> emitted_kinds() const { return {}; }
};

// One builder of the flat list: the registry group it came from (a static
// category text) and the builder object, owned by the pair.
struct BuilderPair {
  std::string_view group;
  std::unique_ptr<EdgeBuilder> builder;
};

// The naming rule: the last "::" segment of the type name, every trailing
// repetition of "EdgeBuilder" removed, ASCII capitals lower-cased
// ("JavaScriptEdgeBuilder" -> "javascript", "CICDEdgeBuilder" -> "cicd").
std::string builder_name_from_type(std::string_view type_name);

}  // namespace quorvel

#include "edges/captures.h"
#include "edges/module_paths.h"
#include "edges/path_verdict.h"
#include "edges/reference_index.h"
#include "edges/related_stop.h"
#include "edges/representatives.h"
