#include "tokenizer/o200k.h"

#include <sys/mman.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "resource/settings.h"
#include "tokenizer/bpe.h"
#include "tokenizer/pretokenize.h"
#include "tokenizer/rank_table.h"
#include "util/immortal.h"
#include "util/thread_owned.h"

// The vocabulary file, embedded by the build (see cmake/Vocabulary.cmake).
extern "C" const char quorvel_o200k_vocab_begin[];
extern "C" const char quorvel_o200k_vocab_end[];

namespace quorvel {
namespace {

constexpr size_t kRankedSequences = 199998;

struct O200k {
  RankTable ranks;
  PreTokenizer pre;
};

struct Build {
  std::unique_ptr<const O200k> tokenizer;
  std::string error;
};

// The embedded file is read once, to build the tables; its whole pages are
// then handed back (they are read-only and file-backed, so a later read
// would only fault them in again), instead of staying resident in every
// process that counts tokens.
void release_vocabulary_file_pages() {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto mask = ~(static_cast<uintptr_t>(page) - 1);
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(quorvel_o200k_vocab_begin) + page - 1) & mask;
  const uintptr_t end = reinterpret_cast<uintptr_t>(quorvel_o200k_vocab_end) & mask;
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

Build build_tokenizer() {
  Build b;
  try {
    std::string_view json(quorvel_o200k_vocab_begin,
                          static_cast<size_t>(quorvel_o200k_vocab_end - quorvel_o200k_vocab_begin));
    auto ranks = RankTable::from_json(json, kO200kPattern, kRankedSequences);
    if (!ranks) {
      b.error = ranks.error().chain_text();
      return b;
    }
    b.tokenizer = std::make_unique<const O200k>(O200k{std::move(*ranks), PreTokenizer::build()});
    release_vocabulary_file_pages();
  } catch (const std::exception& e) {
    b.error = e.what();
  }
  return b;
}

// Built on first use; the outcome, success or failure, is kept for the life
// of the process and never freed, so a count still running on another thread
// while the process exits reads intact tables.
const Build& tokenizer() {
  static const Immortal<Build> b(build_tokenizer());
  return *b;
}

// The token counts of pieces met lately on this thread. Source text repeats
// its pieces ("self", " = ", the indentation) over and over, and a count
// looked up here stays in the core's cache, while the vocabulary's lookups
// mostly miss it. Direct-mapped over pieces of up to 15 bytes; a count is a
// pure function of the piece, so whatever the cache holds is exact.
class PieceCountCache {
 public:
  static constexpr size_t kMaxPiece = 15;

  // The count of the piece if cached (2 <= len <= kMaxPiece), else 0.
  uint32_t find(const uint8_t* p, size_t len) {
    const Key k = key_of(p, len);
    const Entry& e = entries_[slot(k)];
    return e.lo == k.lo && (e.hi & ~kCountField) == k.hi ? static_cast<uint32_t>((e.hi & kCountField) >> 56) : 0;
  }
  void put(const uint8_t* p, size_t len, uint32_t count) {
    const Key k = key_of(p, len);
    entries_[slot(k)] = Entry{k.lo, k.hi | uint64_t{count} << 56};
  }

 private:
  // The piece's bytes 8..14 fill the low seven bytes of `hi`; its top byte
  // holds the length (high nibble) and, in an entry, the count (low nibble:
  // a piece of n bytes has at most n tokens). An empty entry has length 0.
  static constexpr uint64_t kCountField = uint64_t{0xF} << 56;
  struct Key {
    uint64_t lo = 0, hi = 0;
  };
  struct Entry {
    uint64_t lo, hi;
  };
  static constexpr unsigned kBits = 15;

  static Key key_of(const uint8_t* p, size_t len) {
    Key k;
    std::memcpy(&k.lo, p, std::min<size_t>(len, 8));
    if (len > 8) std::memcpy(&k.hi, p + 8, len - 8);
    k.hi |= uint64_t{len} << 60;
    return k;
  }
  static size_t slot(const Key& k) {
    uint64_t h = (k.lo ^ std::rotl(k.hi, 29)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> (64 - kBits));
  }

  std::array<Entry, size_t{1} << kBits> entries_{};
};

PieceCountCache& piece_count_cache() {
  thread_local PieceCountCache* cache = nullptr;
  return thread_owned(cache);
}

// What ends a count early: a count past `cap`, or `stop` answering true
// (asked once per kStopCheckBytes of text, and every kBpeStopSteps merge
// steps of a long piece).
struct CountBound {
  uint64_t cap = std::numeric_limits<uint64_t>::max();
  const std::function<bool()>* stop = nullptr;
};
constexpr size_t kStopCheckBytes = 64 * 1024;

// Encodes the text piece by piece; returns the token count (saturated to 32
// bits) and appends ids when asked. A count ended by its bound sets `ended`.
Result<uint32_t> encode(std::string_view text, std::vector<uint32_t>* ids, const CountBound& bound = {},
                        BoundedTokenCount::End* ended = nullptr) {
  const Build& b = tokenizer();
  if (!b.tokenizer) return Error("failed to load o200k_base BPE tables: " + b.error);
  const O200k& t = *b.tokenizer;
  auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  uint64_t count = 0;
  if (ids) {
    for (size_t pos = 0; pos < text.size();) {
      size_t end = t.pre.piece_end(text, pos);
      count += bpe_piece(t.ranks, bytes + pos, end - pos, ids);
      pos = end;
    }
  } else {
    PieceCountCache& cache = piece_count_cache();
    size_t next_check = kStopCheckBytes;
    for (size_t pos = 0; pos < text.size();) {
      if (count > bound.cap) {
        *ended = BoundedTokenCount::End::OverCap;
        break;
      }
      if (pos >= next_check && bound.stop) {
        next_check = pos + kStopCheckBytes;
        if ((*bound.stop)()) {
          *ended = BoundedTokenCount::End::Stopped;
          break;
        }
      }
      const size_t end = t.pre.piece_end(text, pos);
      const size_t len = end - pos;
      if (len == 1) {
        ++count;
      } else if (len > PieceCountCache::kMaxPiece) {
        // A piece of megabytes (a line of brackets) is bounded as the text
        // is: its least count past the cap ends the count before its merge,
        // and the merge asks the stop as it goes.
        const uint64_t least = (len + t.ranks.longest() - 1) / t.ranks.longest();
        if (count + least > bound.cap) {
          count += least;
          *ended = BoundedTokenCount::End::OverCap;
          break;
        }
        const std::optional<size_t> n = bound.stop ? bpe_piece_count(t.ranks, bytes + pos, len, *bound.stop)
                                                   : bpe_piece(t.ranks, bytes + pos, len, nullptr);
        if (!n) {
          *ended = BoundedTokenCount::End::Stopped;
          break;
        }
        count += *n;
      } else if (const uint32_t cached = cache.find(bytes + pos, len); cached != 0) {
        count += cached;
      } else {
        const auto n = static_cast<uint32_t>(bpe_piece(t.ranks, bytes + pos, len, nullptr));
        cache.put(bytes + pos, len, n);
        count += n;
      }
      pos = end;
    }
  }
  return static_cast<uint32_t>(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

Result<uint32_t> count_o200k_tokens(std::string_view text) { return encode(text, nullptr); }

Result<BoundedTokenCount> count_o200k_tokens_bounded(std::string_view text, uint64_t cap,
                                                     const std::function<bool()>& stop) {
  BoundedTokenCount out;
  Result<uint32_t> counted = encode(text, nullptr, CountBound{cap, stop ? &stop : nullptr}, &out.end);
  if (!counted) return counted.error();
  out.tokens = *counted;
  return out;
}

namespace {

// Whether a preparation has begun the build (or found it begun).
std::atomic<bool> g_preparation_begun{false};

}  // namespace

void prepare_o200k_tokenizer() {
  // A caller that finds the build begun goes on with its own work instead of
  // waiting for the thread that builds.
  if (g_preparation_begun.exchange(true, std::memory_order_acq_rel)) return;
  (void)tokenizer();
}

void prepare_o200k_tokenizer_beside() {
  if (g_preparation_begun.load(std::memory_order_acquire) || tbb::this_task_arena::max_concurrency() < 2) return;
  tbb::this_task_arena::enqueue([] { prepare_o200k_tokenizer(); });
}

Result<std::vector<uint32_t>> encode_o200k(std::string_view text) {
  std::vector<uint32_t> ids;
  auto r = encode(text, &ids);
  if (!r) return r.error();
  return ids;
}

namespace {

bool is_ascii_graphic(char c) { return c > ' ' && c < 0x7F; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// A piece that holds both text[p - 1] and text[p] would have to be one of:
// a punctuation run with its trailing line feeds and slashes ("...\n/"); a
// run of white space that ends in line feeds ("\n \n"); or one punctuation
// mark before letters ("\"path"), which needs a piece to start at p - 1, and
// none can when text[p - 2] is punctuation that a punctuation run would have
// carried on over text[p - 1]. Each piece before p then also ends the same
// way when the text stops at p: its end is decided by characters before p.
bool is_o200k_cut_point(std::string_view text, size_t p) {
  if (p == 0 || p >= text.size()) return false;
  const char c = text[p];
  if (text[p - 1] == '\n') {
    size_t q = p;
    while (q < text.size() && (text[q] == ' ' || text[q] == '\t')) ++q;
    return q < text.size() && is_ascii_graphic(text[q]) && (q > p || text[q] != '/');
  }
  auto is_punctuation = [](char x) {
    return is_ascii_graphic(x) && !is_ascii_letter(x) && !is_ascii_digit(x) && x != '/' && x != '\'';
  };
  return p >= 2 && is_ascii_letter(c) && is_punctuation(text[p - 1]) && is_punctuation(text[p - 2]);
}

uint32_t scale_token_count(uint32_t n) {
  const double factor = token_safety_factor();
  if (factor == 1.0) return n;
  const double v = factor * static_cast<double>(n);
  if (!(v >= 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  // Round up the decimal product: a product that lands a few ulps above an
  // integer only through binary rounding (1.1 x 10 = 11.000000000000002)
  // is that integer.
  const double below = std::floor(v);
  if (v - below <= 8 * std::numeric_limits<double>::epsilon() * v) return static_cast<uint32_t>(below);
  return static_cast<uint32_t>(std::ceil(v));
}

}  // namespace quorvel
