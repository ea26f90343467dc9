#include "tokenizer/rank_table.h"

#include <array>
#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>

namespace quorvel {
namespace {

// Standard base64 with '=' padding (the vocabulary's alphabet); no blanks.
bool decode_base64(std::string_view in, std::string& out) {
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
  if (len >= 4) return load32(p) | (uint64_t{load32(p + len - 4)} << ((len - 4) * 8));
  if (len == 0) return 0;
  return uint64_t{p[0]} | (uint64_t{p[len >> 1]} << (8 * (len >> 1))) |
         (uint64_t{p[len - 1]} << (8 * (len - 1)));
}

inline uint64_t key_hash(const uint8_t* p, size_t len, uint64_t head) {
  uint64_t h = head * 0x9E3779B97F4A7C15ull ^ (uint64_t{len} * 0xC2B2AE3D27D4EB4Full);
  if (len > 8) h ^= std::rotl(load64(p + len - 8) * 0xD6E8FEB86659FD93ull, 31);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

}  // namespace

size_t RankTable::slot_of(const uint8_t* bytes, size_t len, uint64_t head) const {
  size_t i = key_hash(bytes, len, head) >> shift_;
  for (;;) {
    const Slot& s = slots_[i];
    if (s.len == 0) return i;
    if (s.len == len && s.head == head &&
        (len <= 8 || std::memcmp(arena_.data() + tail_offset_[i], bytes + 8, len - 8) == 0))
      return i;
    i = (i + 1) & mask_;
  }
}

uint32_t RankTable::find(const uint8_t* bytes, size_t len) const {
  if (len == 0 || len > UINT32_MAX) return kNone;
  const Slot& s = slots_[slot_of(bytes, len, key_head(bytes, len))];
  return s.len == 0 ? kNone : s.rank;
}

bool RankTable::insert(std::string_view key, uint32_t rank) {
  auto* p = reinterpret_cast<const uint8_t*>(key.data());
  uint64_t head = key_head(p, key.size());
  size_t i = slot_of(p, key.size(), head);
  if (slots_[i].len != 0) return false;
  slots_[i] = Slot{head, static_cast<uint32_t>(key.size()), rank};
  if (key.size() > 8) {
    tail_offset_[i] = static_cast<uint32_t>(arena_.size());
    arena_.append(key.substr(8));
  }
  ++count_;
  if (key.size() == 1) byte_[p[0]] = rank;
  if (key.size() == 2) pair_[(size_t(p[0]) << 8) | p[1]] = rank;
  return true;
}

Result<RankTable> RankTable::from_json(std::string_view json_text, std::string_view expected_pattern,
                                       size_t expected_count) {
  auto doc = nlohmann::json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("vocabulary is not a JSON object");
  auto pat = doc.find("pat_str");
  if (pat == doc.end() || !pat->is_string()) return Error("vocabulary has no \"pat_str\"");
  if (pat->get_ref<const std::string&>() != expected_pattern)
    return Error("vocabulary pattern differs from the pre-tokenizer's pattern");
  auto ranks = doc.find("bpe_ranks");
  if (ranks == doc.end() || !ranks->is_string()) return Error("vocabulary has no \"bpe_ranks\"");
  const std::string& text = ranks->get_ref<const std::string&>();

  RankTable t;
  const auto bits = static_cast<unsigned>(std::bit_width(expected_count * 2));
  t.slots_.assign(size_t{1} << bits, Slot{0, 0, 0});
  t.tail_offset_.assign(t.slots_.size(), 0);
  t.mask_ = t.slots_.size() - 1;
  t.shift_ = 64 - bits;
  t.byte_.assign(256, kNone);
  t.pair_.assign(65536, kNone);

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
    if (off_text.empty() || off_text.size() > 10) return Error("bad rank offset on line " + std::to_string(line_no));
    for (char c : off_text) {
      if (c < '0' || c > '9') return Error("bad rank offset on line " + std::to_string(line_no));
      offset = offset * 10 + static_cast<uint64_t>(c - '0');
    }
    size_t i = 0;
    for (size_t start = sp2 + 1; start <= line.size(); ++i) {
      size_t end = line.find(' ', start);
      if (end == std::string_view::npos) end = line.size();
      uint64_t rank = offset + i;
      if (!decode_base64(line.substr(start, end - start), token))
        return Error("bad base64 token for rank " + std::to_string(rank));
      if (rank >= kNone) return Error("rank out of range: " + std::to_string(rank));
      if (t.count_ >= expected_count) return Error("more than " + std::to_string(expected_count) + " ranked byte sequences");
      if (!t.insert(token, static_cast<uint32_t>(rank))) return Error("duplicate token for rank " + std::to_string(rank));
      start = end + 1;
    }
  }
  if (t.count_ != expected_count)
    return Error("expected " + std::to_string(expected_count) + " ranked byte sequences, found " +
                 std::to_string(t.count_));
  // Merging starts from single bytes, so every byte must have a rank.
  for (int b = 0; b < 256; ++b)
    if (t.byte_[b] == kNone) return Error("byte " + std::to_string(b) + " has no rank");
  return t;
}

}  // namespace quorvel
