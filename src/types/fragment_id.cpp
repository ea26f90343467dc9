#include "types/fragment_id.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "types/siphash.h"
#include "types/test_path.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  // Zero keys: v0..v3 are the initialisation constants themselves.
  uint64_t v0 = 0x736f6d6570736575ULL;
  uint64_t v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL;
  uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

inline uint64_t load_le64(const unsigned char* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
  return m;
}

// SipHash-1-3 over a byte stream given in pieces, without copying it.
class SipHasher13 {
 public:
  void write(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    length_ += n;
    while (n > 0) {
      if (tail_len_ == 0 && n >= 8) {
        state_.compress(load_le64(p, 8));
        p += 8;
        n -= 8;
        continue;
      }
      tail_[tail_len_++] = *p++;
      --n;
      if (tail_len_ == 8) {
        state_.compress(load_le64(tail_, 8));
        tail_len_ = 0;
      }
    }
  }
  void write_u32_le(uint32_t v) {
    const char bytes[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
                           static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 24) & 0xff)};
    write(std::string_view(bytes, 4));
  }
  uint64_t finish() {
    SipState s = state_;
    s.compress(load_le64(tail_, tail_len_) | (static_cast<uint64_t>(length_ & 0xff) << 56));
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  }

 private:
  SipState state_;
  unsigned char tail_[8] = {};
  size_t tail_len_ = 0;
  uint64_t length_ = 0;
};

}  // namespace

uint64_t siphash13(std::string_view bytes) {
  SipHasher13 h;
  h.write(bytes);
  return h.finish();
}

namespace {

// The identity hash: path bytes, 0xFF, start and end as little-endian u32.
uint64_t fragment_hash(std::string_view path, uint32_t start, uint32_t end) {
  SipHasher13 h;
  h.write(path);
  h.write(std::string_view("\xFF", 1));
  h.write_u32_le(start);
  h.write_u32_le(end);
  return h.finish();
}

// The path of default ids: one empty text, never freed, held without a
// reference count (a pointer that owns nothing), so that ids made and dropped
// on many threads at once do not all write one shared counter.
const SharedText& shared_empty_path() {
  static const Immortal<Text> empty{std::string()};
  static const Immortal<SharedText> shared(SharedText(SharedText(), &*empty));
  return *shared;
}

std::string_view path_view(const SharedText& path) { return path ? path->view() : std::string_view(); }

}  // namespace

FragmentId::FragmentId() : path(shared_empty_path()), start_line(1), end_line(1) {
  static const uint64_t empty_hash = fragment_hash(std::string_view(), 1, 1);
  hash = empty_hash;
}

FragmentId::FragmentId(SharedText p, uint32_t start, uint32_t end)
    : path(p ? std::move(p) : shared_empty_path()),
      start_line(start),
      end_line(std::max(start, end)),
      hash(fragment_hash(path->view(), start_line, end_line)) {}

bool FragmentId::operator==(const FragmentId& o) const {
  if (hash != o.hash || start_line != o.start_line || end_line != o.end_line) return false;
  if (path == o.path) return true;
  return path_view(path) == path_view(o.path);
}

int FragmentId::compare(const FragmentId& o) const {
  // Ids of one file mostly share their path's text: its bytes are compared
  // only between different texts.
  if (path != o.path) {
    // string_view::compare orders by unsigned bytes (char_traits<char>::compare uses memcmp).
    const int c = path_view(path).compare(path_view(o.path));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (start_line != o.start_line) return start_line < o.start_line ? -1 : 1;
  if (end_line != o.end_line) return end_line < o.end_line ? -1 : 1;
  return 0;
}

bool FragmentId::operator<(const FragmentId& o) const { return compare(o) < 0; }

// ---- Test paths ----

namespace {

constexpr std::array<std::string_view, 5> kTestDirs = {"__tests__", "tests", "specs", "test", "spec"};
constexpr std::array<std::string_view, 6> kTestWords = {"test",  "tests",     "spec",
                                                        "specs", "selftest", "selftests"};
// Affix rules in order: the word, and whether it is a suffix (else a prefix
// followed by an upper-case character).
struct Affix {
  std::string_view word;
  bool suffix;
};
constexpr std::array<Affix, 8> kTestAffixes = {{{"Test", true},
                                                {"Test", false},
                                                {"Tests", true},
                                                {"Tests", false},
                                                {"Spec", true},
                                                {"Spec", false},
                                                {"Specs", true},
                                                {"Specs", false}}};

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// Whether `word`, lower-cased, is in `table`. An ASCII word is lowered in a
// small buffer (no table word is longer than kMaxTableWord); any other goes
// through the full lower-casing.
constexpr size_t kMaxTableWord = 9;
constexpr bool fits_table_word(std::string_view w) { return w.size() <= kMaxTableWord; }
static_assert(std::all_of(kTestDirs.begin(), kTestDirs.end(), fits_table_word) &&
              std::all_of(kTestWords.begin(), kTestWords.end(), fits_table_word));
template <size_t N>
bool lowered_in(const std::array<std::string_view, N>& table, std::string_view word) {
  if (!std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return contains(table, to_lower(word));
  if (word.size() > kMaxTableWord) return false;
  char lowered[kMaxTableWord];
  for (size_t i = 0; i < word.size(); ++i)
    lowered[i] = word[i] >= 'A' && word[i] <= 'Z' ? static_cast<char>(word[i] - 'A' + 'a') : word[i];
  return contains(table, std::string_view(lowered, word.size()));
}

bool affix_rule(std::string_view stem) {
  for (const Affix& a : kTestAffixes) {
    if (a.suffix) {
      if (stem.ends_with(a.word)) return true;
      continue;
    }
    if (!stem.starts_with(a.word) || stem.size() <= a.word.size()) continue;
    size_t pos = a.word.size();
    char32_t next = next_code_point(stem, pos);
    if ((next >= U'A' && next <= U'Z') || is_upper_cp(next)) return true;
  }
  return false;
}

// Whether the path holds "test" or "spec" in any ASCII case. Every rule
// below needs one of them (every table word and affix holds one, and no
// character other than an ASCII letter lowers to their letters), and most
// paths hold neither: a million changed paths are asked.
bool may_name_a_test(std::string_view path) {
  const auto lowered = [&](size_t i) { return static_cast<char>(path[i] | 0x20); };
  for (size_t i = 0; i + 4 <= path.size(); ++i) {
    const char c = lowered(i);
    if (c == 't' && lowered(i + 1) == 'e' && lowered(i + 2) == 's' && lowered(i + 3) == 't') return true;
    if (c == 's' && lowered(i + 1) == 'p' && lowered(i + 2) == 'e' && lowered(i + 3) == 'c') return true;
  }
  return false;
}

}  // namespace

bool is_test_path(std::string_view path) {
  if (!may_name_a_test(path)) return false;
  // The components as path_components gives them (a leading "/" one, no
  // empty or "." ones), read in place: a million changed paths are asked.
  std::string_view last = path.starts_with('/') ? "/" : "";
  for (size_t at = 0; at < path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view piece = path.substr(at, slash - at);
    at = slash + 1;
    if (piece.empty() || piece == ".") continue;
    last = piece;
    if (lowered_in(kTestDirs, piece)) return true;
  }
  if (last.empty() || last == "/" || last == "..") return false;
  const std::string_view stem = file_stem_view(path);

  size_t begin = 0;
  while (true) {
    size_t end = stem.find_first_of("-._", begin);
    std::string_view word = stem.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (lowered_in(kTestWords, word)) return true;
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return stem.size() >= 4 && affix_rule(stem);
}

}  // namespace quorvel
