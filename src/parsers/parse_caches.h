#pragma once
// The process-wide parse caches: parse outcomes and masked texts, keyed by
// text hashes, in bounded maps that empty themselves when full.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/shared_str.h"

namespace quorvel {

// The outcome of parsing one text.
struct ParseOutcome {
  // Failed: no tree (the work budget, the grammar or tree-sitter gave up).
  // OutOfMemory: no tree because the parse needed more memory than its
  // budget or than the process had.
  enum class Kind : uint8_t { Clean, Errors, Failed, OutOfMemory };
  Kind kind = Kind::Clean;
  // For Errors: the 1-based lines on which the first error nodes start,
  // ascending, distinct, one to three of them.
  std::vector<uint32_t> error_lines;

  static ParseOutcome clean() { return {}; }
  static ParseOutcome failed() { return {Kind::Failed, {}}; }
  static ParseOutcome out_of_memory() { return {Kind::OutOfMemory, {}}; }
  static ParseOutcome errors(std::vector<uint32_t> lines) { return {Kind::Errors, std::move(lines)}; }
  bool operator==(const ParseOutcome&) const = default;
};

// A map keyed by a 64-bit text hash behind its own mutex. It never evicts
// single entries: an insertion that finds `capacity` or more entries empties
// the map first. The lock is held for one lookup or one insertion only.
template <class V>
class BoundedHashCache {
 public:
  explicit BoundedHashCache(size_t capacity) : capacity_(capacity) {}
  BoundedHashCache(const BoundedHashCache&) = delete;
  BoundedHashCache& operator=(const BoundedHashCache&) = delete;

  std::optional<V> get(uint64_t key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  // Inserts or replaces.
  void put(uint64_t key, V value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (map_.size() >= capacity_) map_.clear();
    map_.insert_or_assign(key, std::move(value));
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return map_.size();
  }
  size_t capacity() const { return capacity_; }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    map_.clear();
  }

 private:
  size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, V> map_;
};

inline constexpr size_t kParseOutcomeCacheCapacity = 16384;
inline constexpr size_t kMaskedTextCacheCapacity = 16384;
inline constexpr size_t kKotlinFactsMemoCapacity = 8192;

// The fixed content hash of the parse caches (the text alone).
uint64_t content_hash(std::string_view text);
// The key of the masked-text cache: language row name and text.
uint64_t masked_text_key(std::string_view row_name, std::string_view text);

// Parse outcomes keyed by `content_hash` of the parsed text.
BoundedHashCache<ParseOutcome>& parse_outcome_cache();
// Comment- and literal-masked texts keyed by `masked_text_key`.
BoundedHashCache<SharedStr>& masked_text_cache();

}  // namespace quorvel
