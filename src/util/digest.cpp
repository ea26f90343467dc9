/*
 * Computes SHA-1 and SHA-256 digests and turns bytes into lower-case hexadecimal text. Both
 * digests feed their pieces to one BlockHasher, which cuts the input into 64-byte blocks and hands
 * each to a compression lambda. That lambda holds the running state `h` by reference, so `h` must
 * outlive the hasher and is complete only after `finish`. The state words are then written as hex.
 * Nothing is kept between calls.
 */
#include "util/digest.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "util/digest_internal.h"

namespace quorvel {
namespace {

// `n` must stay within 1 to 31, here and in `rotr`: at 0 the opposite shift would be by 32 bits,
// which is undefined for a 32-bit value.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Assembles the word byte by byte, so the result doesn't depend on the host's byte order. Each
// byte is widened to unsigned first, since shifting a promoted int by 24 could reach its sign bit.
uint32_t load_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Takes each word from its highest four bits down and keeps leading zeros, so every word gives
// exactly eight digits: 0x0000000A gives "0000000a".
std::string hex_words(const uint32_t* words, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 8);
  for (size_t i = 0; i < count; ++i)
    for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(words[i] >> shift) & 0xF];
  return out;
}

// The Merkle-Damgard frame shared by both digests: 64-byte blocks, the bit
// length appended big-endian after the 0x80 pad.
template <class Compress>
class BlockHasher {
 public:
  explicit BlockHasher(Compress compress) : compress_(compress) {}
  // Between calls `used_` is below 64, because a full block is compressed at once. With 60 bytes
  // held and 10 arriving, 4 complete the block and the other 6 start the next.
  void update(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    total_ += n;
    while (n > 0) {
      const size_t take = std::min(n, size_t{64} - used_);
      std::memcpy(block_.data() + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      if (used_ == 64) {
        compress_(block_.data());
        used_ = 0;
      }
    }
  }
  void finish() {
    // Taken before the padding, which also passes through `update` and raises `total_`. For a
    // 3-byte message this is 24; the 0x80 and 52 zeros bring the block to 56 bytes, and the length
    // fills it. A 56-byte message has no room left, so its zeros run on into a second block. Call
    // this once, after the last piece.
    const uint64_t bits = total_ * 8;
    const unsigned char pad = 0x80;
    update(std::string_view(reinterpret_cast<const char*>(&pad), 1));
    const unsigned char zero = 0;
    while (used_ != 56) update(std::string_view(reinterpret_cast<const char*>(&zero), 1));
    unsigned char len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(std::string_view(reinterpret_cast<const char*>(len), 8));
  }

 private:
  Compress compress_;
  std::array<unsigned char, 64> block_{};
  size_t used_ = 0;
  uint64_t total_ = 0;
};

std::string sha1_pieces(std::initializer_list<std::string_view> pieces) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  BlockHasher hasher([&h](const unsigned char* block) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    // The 16 words of the block are stretched to one per round, each from words already computed,
    // so the loop must run upwards.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      const uint32_t t = rotl(a, 5) + f + e + k + w[i];
      // The variables shift from the last to the first, so each takes its neighbour's value from
      // before this round; `t` was computed first because it needs the old `a` and `e`.
      e = d;
      d = c;
      c = rotl(b, 30);
      b = a;
      a = t;
    }
    // Adding to the state, instead of replacing it, chains this block to the ones before. All sums
    // wrap modulo 2^32, as unsigned arithmetic does.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  });
  // Piece boundaries leave no trace: {"ab", "c"} and {"a", "bc"} give the same digest, so a caller
  // that needs them told apart must add its own separator.
  for (std::string_view p : pieces) hasher.update(p);
  hasher.finish();
  return hex_words(h, 5);
}

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::string sha256_pieces(std::initializer_list<std::string_view> pieces) {
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  BlockHasher hasher([&h](const unsigned char* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const uint32_t ch = (e & f) ^ (~e & g);
      // `t1` and `t2` are both computed from the old values before the shift below overwrites
      // them; `e` likewise takes `d` before `d` becomes `c`.
      const uint32_t t1 = hh + s1 + ch + kSha256K[i] + w[i];
      const uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = s0 + maj;
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
  });
  for (std::string_view p : pieces) hasher.update(p);
  hasher.finish();
  return hex_words(h, 8);
}

}  // namespace

std::string hex_of_bytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable keeps bytes of 0x80 and up from becoming negative indexes: 0xAF
  // gives 10 and 15, hence "af".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::string sha1_hex(std::string_view bytes) { return sha1_pieces({bytes}); }
std::string sha256_hex(std::string_view bytes) { return sha256_pieces({bytes}); }
std::string sha1_hex_of(std::initializer_list<std::string_view> pieces) { return sha1_pieces(pieces); }
std::string sha256_hex_of(std::initializer_list<std::string_view> pieces) { return sha256_pieces(pieces); }

}  // namespace quorvel
