#pragma once
// What every edge builder shares: the ten edge categories, the edge map that a
// builder fills (larger weights win, a reverse edge on request), the
// `EdgeBuilder` interface with its defaults and its naming rule, and the map of
// already-read file texts that structural discovery hands to `related_files`.
//
// The builders' shared toolkit (reference index, link rules, path and module
// helpers) is declared in edges/helpers.h, which this header includes at its
// end, so that a builder needs only this one include.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "types/fragment.h"
#include "types/fragment_id.h"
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

struct EdgePairHash {
  size_t operator()(const EdgePair& p) const noexcept {
    // The ids carry precomputed hashes; mix them so that (a, b) and (b, a)
    // land apart.
    uint64_t h = p.source.hash * 0x9E3779B97F4A7C15ULL;
    h ^= (p.target.hash << 29) | (p.target.hash >> 35);
    h ^= h >> 32;
    return static_cast<size_t>(h);
  }
};

// The edges one builder emits: ordered pair of fragment ids -> weight. A pair
// is stored only with a weight above the one already stored (an absent pair
// counts as 0), so weights never decrease and zero, negative and NaN weights
// are never stored; the order of offers never changes the result. Entries sit
// in one array in the order their pairs were first stored, found through an
// open-addressing table of positions (builders store hundreds of thousands).
class EdgeMap {
 public:
  using Entry = std::pair<EdgePair, double>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // Stores `weight` for (source, target) when it exceeds the stored weight;
  // returns whether it did.
  bool offer(const FragmentId& source, const FragmentId& target, double weight);
  std::optional<double> weight(const FragmentId& source, const FragmentId& target) const;
  bool contains(const FragmentId& source, const FragmentId& target) const {
    return weight(source, target).has_value();
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  void reserve(size_t n);

 private:
  // The slot that holds the pair, or the empty slot where it would go.
  size_t slot_of(const FragmentId& source, const FragmentId& target) const;
  void rehash(size_t slots);

  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // 0: empty; else the entry's position + 1 (a power of two of them)
};

// Offers (source, target) with `weight`, then, whatever became of that,
// (target, source) with weight x reverse_factor.
void add_edge_with_reverse(EdgeMap& edges, const FragmentId& source, const FragmentId& target, double weight,
                           double reverse_factor);
// The forward offer alone (edges that must not get a reverse).
void add_edge_keep_max(EdgeMap& edges, const FragmentId& source, const FragmentId& target, double weight);
// `add_edge_with_reverse` with the weight and reverse factor of `kind` in the
// edge-type weight table; a kind the table lacks throws std::logic_error.
void add_edge_of_kind(EdgeMap& edges, const FragmentId& source, const FragmentId& target, std::string_view kind);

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
  // `poll_every` (resource/run_state.h) with the entries its map gained since
  // its previous report, add the same number with
  // `add_thread_reported_contributions`, and stop early when the poll answers
  // false.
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

// The naming rule: the last "::" segment of the type name, every trailing
// repetition of "EdgeBuilder" removed, ASCII capitals lower-cased
// ("JavaScriptEdgeBuilder" -> "javascript", "CICDEdgeBuilder" -> "cicd").
std::string builder_name_from_type(std::string_view type_name);

}  // namespace quorvel

#include "edges/helpers.h"
