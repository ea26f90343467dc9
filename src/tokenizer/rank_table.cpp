/*
 * Parses the vocabulary JSON into a hash table and answers lookups by byte sequence. from_json
 * sizes the index once from the expected count, then decodes each token and hands it to insert,
 * which probes with the same lookup that find uses. Entries are never removed and the index never
 * grows, so a probe may end at the first free slot. The table is returned only once the entry
 * count matches and each of the 256 single bytes has a rank.
 */
#include "tokenizer/rank_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>

namespace quorvel {
namespace {

// Standard base64 with '=' padding (the vocabulary's alphabet); no blanks.
bool decode_base64(std::string_view in, std::string& out) {
  // Bytes outside the alphabet map to -1, '=' among them, so padding anywhere but at the end fails
  // the decode.
  static constexpr auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  out.clear();
  if (in.empty() || in.size() % 4 != 0) return false;
  size_t pad = 0;
  if (in.back() == '=') pad = in[in.size() - 2] == '=' ? 2 : 1;
  const size_t data = in.size() - pad;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; ++i) {
    int v = table[static_cast<uint8_t>(in[i])];
    if (v < 0) return false;
    // Old bits simply shift out of the top, since only the low `bits` bits are still owed. "TWE="
    // yields 77 after two symbols and 97 after the third; the two bits left over are ignored.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return !out.empty();
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The first min(8, len) bytes as a little-endian word, zero-padded; short
// keys are assembled from overlapping loads (overlapping bytes agree).
inline uint64_t key_head(const uint8_t* p, size_t len) {
  if (len >= 8) return load64(p);
  // For five bytes the second load covers bytes 1 to 4 and is shifted by 8, so each byte lands in
  // its own place.
  if (len >= 4) return load32(p) | (uint64_t{load32(p + len - 4)} << ((len - 4) * 8));
  if (len == 0) return 0;
  return uint64_t{p[0]} | (uint64_t{p[len >> 1]} << (8 * (len >> 1))) |
         (uint64_t{p[len - 1]} << (8 * (len - 1)));
}

// The length is mixed in because "a" and "a\0" have the same zero-padded head. Long keys add their
// last eight bytes; keys that differ only between head and those bytes collide, and lookup's
// memcmp tells them apart.
inline uint64_t key_hash(const uint8_t* p, size_t len, uint64_t head) {
  uint64_t h = head * 0x9E3779B97F4A7C15ull ^ (uint64_t{len} * 0xC2B2AE3D27D4EB4Full);
  if (len > 8) h ^= std::rotl(load64(p + len - 8) * 0xD6E8FEB86659FD93ull, 31);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

}  // namespace

const RankTable::Entry* RankTable::lookup(const uint8_t* bytes, size_t len, uint64_t head, size_t* free_slot) const {
  const uint64_t h = key_hash(bytes, len, head);
  const uint32_t tag = static_cast<uint32_t>(h) & ~number_mask_;
  size_t i = h >> shift_;
  // Ends because from_json makes more than twice as many slots as keys and refuses surplus keys,
  // so a free slot is always met.
  for (;;) {
    const uint32_t v = index_[i];
    if (v == 0) {
      if (free_slot) *free_slot = i;
      return nullptr;
    }
    // A matching tag is only a hint; length, head and, past eight bytes, the tail in the arena
    // decide.
    if ((v & ~number_mask_) == tag) {
      const Entry& e = entries_[(v & number_mask_) - 1];
      if (e.len() == len && e.head == head &&
          (len <= 8 || std::memcmp(arena_.data() + e.tail, bytes + 8, len - 8) == 0))
        return &e;
    }
    i = (i + 1) & mask_;
  }
}

uint32_t RankTable::find(const uint8_t* bytes, size_t len) const {
  if (len == 0 || len > kMaxKey) return kNone;
  const Entry* e = lookup(bytes, len, key_head(bytes, len), nullptr);
  return e ? e->len_rank & kRankMask : kNone;
}

// The caller must have checked that the key has 1 to kMaxKey bytes and the rank fits kRankMask, or
// the two would overlap in len_rank.
bool RankTable::insert(std::string_view key, uint32_t rank) {
  auto* p = reinterpret_cast<const uint8_t*>(key.data());
  const uint64_t head = key_head(p, key.size());
  size_t slot = 0;
  if (lookup(p, key.size(), head, &slot)) return false;
  const uint64_t h = key_hash(p, key.size(), head);
  Entry e{head, static_cast<uint32_t>(key.size()) << kRankBits | rank, 0};
  if (key.size() > 8) {
    e.tail = static_cast<uint32_t>(arena_.size());
    arena_.append(key.substr(8));
  }
  entries_.push_back(e);
  longest_ = std::max(longest_, key.size());
  // Taken after the push_back, so size() is already the entry number plus one and never the 0 that
  // marks a free slot.
  index_[slot] = (static_cast<uint32_t>(h) & ~number_mask_) | static_cast<uint32_t>(entries_.size());
  if (key.size() == 1) byte_[p[0]] = rank;
  if (key.size() == 2) pair_[(size_t(p[0]) << 8) | p[1]] = rank;
  return true;
}

Result<RankTable> RankTable::from_json(std::string_view json_text, std::string_view expected_pattern,
                                       size_t expected_count) {
  // The upper bound leaves at least two tag bits in a 32-bit slot; a count of zero would make the
  // hash shift 64, which is undefined.
  if (expected_count == 0 || expected_count >= (size_t{1} << 30)) return Error("unsupported vocabulary size");
  // The tables are made before the text is parsed: the parse's large
  // passing buffers, once freed, make the allocator keep blocks of this size
  // in its heaps instead of mapping them on their own.
  RankTable t;
  // Twice as many slots as keys, at least; an entry number (plus one) takes
  // the low bits of a slot, the hash tag the rest.
  const auto bits = static_cast<unsigned>(std::bit_width(expected_count * 2));
  // For 200000 keys this gives 19 bits, so 524288 slots, with 18 number bits and 14 tag bits.
  t.index_.assign(size_t{1} << bits, 0);
  t.entries_.reserve(expected_count);
  t.number_bits_ = static_cast<unsigned>(std::bit_width(expected_count));
  t.number_mask_ = static_cast<uint32_t>((uint64_t{1} << t.number_bits_) - 1);
  t.mask_ = t.index_.size() - 1;
  t.shift_ = 64 - bits;
  t.byte_.assign(256, kNone);
  t.pair_.assign(65536, kNone);

  // With exceptions turned off, malformed JSON comes back as a discarded value, tested next.
  auto doc = nlohmann::json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("vocabulary is not a JSON object");
  auto pat = doc.find("pat_str");
  if (pat == doc.end() || !pat->is_string()) return Error("vocabulary has no \"pat_str\"");
  if (pat->get_ref<const std::string&>() != expected_pattern)
    return Error("vocabulary pattern differs from the pre-tokenizer's pattern");
  auto ranks = doc.find("bpe_ranks");
  if (ranks == doc.end() || !ranks->is_string()) return Error("vocabulary has no \"bpe_ranks\"");
  const std::string& text = ranks->get_ref<const std::string&>();

  // Each line: <ignored word> <offset> <base64 token>...; the i-th token of
  // the line has rank offset + i.
  std::string token;
  size_t pos = 0, line_no = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string_view line(text.data() + pos, eol - pos);
    pos = eol + 1;
    ++line_no;
    if (line.empty()) continue;
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return Error("malformed rank line " + std::to_string(line_no));
    std::string_view off_text = line.substr(sp1 + 1, sp2 - sp1 - 1);
    uint64_t offset = 0;
    // Ten digits cannot overflow the 64-bit offset; ranks that are too large are caught per token
    // below.
    if (off_text.empty() || off_text.size() > 10) return Error("bad rank offset on line " + std::to_string(line_no));
    for (char c : off_text) {
      if (c < '0' || c > '9') return Error("bad rank offset on line " + std::to_string(line_no));
      offset = offset * 10 + static_cast<uint64_t>(c - '0');
    }
    size_t i = 0;
    // `<=` lets a trailing space produce an empty token, which decode_base64 rejects, instead of
    // passing unnoticed.
    for (size_t start = sp2 + 1; start <= line.size(); ++i) {
      size_t end = line.find(' ', start);
      if (end == std::string_view::npos) end = line.size();
      uint64_t rank = offset + i;
      if (!decode_base64(line.substr(start, end - start), token))
        return Error("bad base64 token for rank " + std::to_string(rank));
      if (rank > kRankMask) return Error("rank out of range: " + std::to_string(rank));
      if (token.size() > kMaxKey) return Error("token too long for rank " + std::to_string(rank));
      // Checked before inserting, since the index and its number bits are sized for expected_count
      // entries.
      if (t.entries_.size() >= expected_count) return Error("more than " + std::to_string(expected_count) + " ranked byte sequences");
      if (!t.insert(token, static_cast<uint32_t>(rank))) return Error("duplicate token for rank " + std::to_string(rank));
      start = end + 1;
    }
  }
  if (t.entries_.size() != expected_count)
    return Error("expected " + std::to_string(expected_count) + " ranked byte sequences, found " +
                 std::to_string(t.entries_.size()));
  // Merging starts from single bytes, so every byte must have a rank.
  for (int b = 0; b < 256; ++b)
    if (t.byte_[b] == kNone) return Error("byte " + std::to_string(b) + " has no rank");
  return t;
}

}  // namespace quorvel
