#pragma once
// The parser interface shared by the fragmenting parsers, the parse status
// words, the line list and its range cutter, fragment construction, the
// token count rule, and the process-wide parse caches.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/fragment.h"
#include "types/shared_str.h"

namespace quorvel {

// ---- Parse status ----

enum class ParseStatus : uint8_t {
  NoGrammar,     // "no_grammar"
  ParseTimeout,  // "parse_timeout"
  ParsePartial,  // "parse_partial"
  ParseFailed,   // "parse_failed"
  Unreadable,    // "unreadable"
  TooLarge,      // "too_large"
};

std::string_view parse_status_word(ParseStatus status);
std::optional<ParseStatus> parse_status_from_word(std::string_view word);
// The message of a status word; any unknown word maps to "parse failed".
std::string_view parse_status_message(std::string_view word);
std::string_view parse_status_message(ParseStatus status);

// ---- Parser interface ----

// A fragmenting parser. Parsers hold no state; the registry keeps one boxed
// instance of each and tries them in order.
class Parser {
 public:
  virtual ~Parser() = default;
  // Whether this parser takes the file (repository-relative path, decoded text).
  virtual bool can_parse(std::string_view path, std::string_view content) const = 0;
  // The file's fragments; every id shares `path`. An empty list lets the
  // registry try the next parser.
  virtual std::vector<Fragment> parse(const SharedStr& path, std::string_view content) const = 0;
};

// ---- Line list ----

// The content split at every "\n"; the piece after the last "\n" is a line
// even when empty (so "a\n" has two lines). A "\r" stays part of its line.
// Line n is element n - 1. The views point into the content. (Not the git
// layer's `split_lines`, which drops "\r" and the empty last piece.)
using LineList = std::vector<std::string_view>;
LineList line_list(std::string_view content);

// Lines `start` to `end` (1-based, inclusive) joined by "\n", with one "\n"
// appended unless the text already ends with one. None when start > end, when
// either bound is above the line count, when start is 0, or when the text is
// empty or whitespace only.
std::optional<std::string> line_range_text(const LineList& lines, uint32_t start, uint32_t end);

// Lines `start` to `end` (valid, 1-based, inclusive) joined by "\n", with one
// "\n" appended unless the text already ends with one; blank text included.
std::string join_lines(const LineList& lines, uint32_t start, uint32_t end);

// The path from its last "." to the end, ASCII letters lower-cased; empty
// without a ".". The whole path is searched (a dotted directory counts).
std::string lowercase_dot_suffix(std::string_view path);

// Whether a text is empty or Unicode whitespace only.
bool is_blank(std::string_view text);

// ---- Fragment construction ----

// A fragment of `path` lines start..end with the given content, its
// identifiers (minimum length 2) and token count 0.
Fragment make_fragment(const SharedStr& path, uint32_t start, uint32_t end, std::string content,
                       FragmentKind kind, std::optional<std::string> label = std::nullopt);

// ---- Token count rule ----

// The counted size of a fragment's content: o200k_base tokens (bytes / 4,
// at least 1 for a non-empty text, when the tokenizer cannot load), scaled by
// the token safety factor, plus the fixed per-fragment overhead (40). Never
// below 40; 0 is reserved for "not counted yet".
uint32_t fragment_token_count(std::string_view content);
// Fills `token_count` when it is still 0.
void count_fragment_tokens(Fragment& fragment);

// ---- Process-wide parse caches ----

// The outcome of parsing one text.
struct ParseOutcome {
  // Failed: no tree (the time limit, the grammar or tree-sitter gave up).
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
