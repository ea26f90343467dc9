#include "tokenizer/bpe.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>

#include "tokenizer/bpe_internal.h"

namespace quorvel {
namespace {

constexpr uint32_t kNone = RankTable::kNone;

// Marks a byte that has been merged into the part on its left. Like kNone
// it never wins a comparison with a real rank.
constexpr uint32_t kMerged = kNone - 1;

// The merge of the piece; none once `stop` (when given; asked every
// kBpeStopSteps merges) answers true.
template <class Index>
std::optional<size_t> tree_merge(const RankTable& ranks, const uint8_t* p, size_t len, std::vector<uint32_t>* ids,
                                 const std::function<bool()>* stop) {
  const Index n = static_cast<Index>(len);
  // Each part starts at a byte whose entry is the rank of the part joined
  // with its successor (kNone when that is no token); the other bytes of the
  // part hold kMerged. A part is a token, so the neighbours of a part are
  // found by a short scan (at most the longest token's length).
  std::vector<uint32_t> pair(len, kNone);
  for (Index i = 0; i + 1 < n; ++i) pair[i] = ranks.pair_rank(p[i], p[i + 1]);
  auto next = [&](Index i) {
    do ++i;
    while (i < n && pair[i] == kMerged);
    return i;
  };
  auto prev = [&](Index i) {  // i > 0; byte 0 always starts a part
    do --i;
    while (pair[i] == kMerged);
    return i;
  };

  // A tournament tree over blocks of positions: a leaf holds the least
  // (rank, position) of its block, the root the pair to merge next.
  struct Key {
    uint32_t rank;
    Index pos;
    bool operator<(const Key& o) const { return rank != o.rank ? rank < o.rank : pos < o.pos; }
  };
  constexpr size_t kBlock = 64;
  const size_t blocks = (len + kBlock - 1) / kBlock;
  const size_t leaves = std::bit_ceil(blocks);
  std::vector<Key> tree(2 * leaves, Key{kNone, 0});
  auto block_min = [&](size_t b) {
    Key k{kNone, 0};
    const size_t end = std::min(len, (b + 1) * kBlock);
    for (size_t i = b * kBlock; i < end; ++i)
      if (pair[i] < k.rank) k = {pair[i], static_cast<Index>(i)};
    return k;
  };
  for (size_t b = 0; b < blocks; ++b) tree[leaves + b] = block_min(b);
  for (size_t x = leaves - 1; x >= 1; --x) tree[x] = std::min(tree[2 * x], tree[2 * x + 1]);
  auto refresh = [&](size_t b) {
    size_t x = leaves + b;
    tree[x] = block_min(b);
    for (x >>= 1; x >= 1; x >>= 1) {
      Key k = std::min(tree[2 * x], tree[2 * x + 1]);
      if (!(k < tree[x]) && !(tree[x] < k)) break;
      tree[x] = k;
    }
  };

  size_t count = len;
  size_t until_ask = kBpeStopSteps;
  while (tree[1].rank < kMerged) {
    if (stop && --until_ask == 0) {
      until_ask = kBpeStopSteps;
      if ((*stop)()) return std::nullopt;
    }
    const Index i = tree[1].pos;
    const Index j = next(i);
    const Index k = next(j);
    pair[j] = kMerged;
    --count;
    pair[i] = k < n ? ranks.find(p + i, next(k) - i) : kNone;
    const bool first = i == 0;
    const Index h = first ? 0 : prev(i);
    if (!first) pair[h] = ranks.find(p + h, k - h);
    // h, i and j lie in at most three consecutive blocks.
    const size_t bi = i / kBlock, bj = j / kBlock;
    refresh(bi);
    if (bj != bi) refresh(bj);
    if (!first && h / kBlock != bi) refresh(h / kBlock);
  }
  if (ids)
    for (Index i = 0; i < n; i = next(i)) ids->push_back(ranks.find(p + i, next(i) - i));
  return count;
}

}  // namespace

size_t bpe_scan(const RankTable& ranks, const uint8_t* p, size_t len, std::vector<uint32_t>* ids) {
  if (len == 0) return 0;
  if (len == 1) {
    if (ids) ids->push_back(ranks.byte_rank(p[0]));
    return 1;
  }
  struct Part {
    size_t start;
    uint32_t rank;  // rank of this part joined with the next one
  };
  Part local[kBpeScanLimit + 1];
  std::vector<Part> spill;
  Part* parts = local;
  if (len > kBpeScanLimit) {
    spill.resize(len + 1);
    parts = spill.data();
  }
  size_t m = len + 1;  // parts in use, the end sentinel included
  uint32_t min_rank = kNone;
  size_t min_i = 0;
  for (size_t i = 0; i + 1 < len; ++i) {
    uint32_t r = ranks.pair_rank(p[i], p[i + 1]);
    parts[i] = {i, r};
    if (r < min_rank) {
      min_rank = r;
      min_i = i;
    }
  }
  parts[len - 1] = {len - 1, kNone};
  parts[len] = {len, kNone};
  // Rank of parts i and i+1 joined, once part i+1 has absorbed part i+2.
  auto joined = [&](size_t i) {
    return i + 3 < m ? ranks.find(p + parts[i].start, parts[i + 3].start - parts[i].start) : kNone;
  };
  while (min_rank != kNone) {
    const size_t i = min_i;
    if (i > 0) parts[i - 1].rank = joined(i - 1);
    parts[i].rank = joined(i);
    std::memmove(parts + i + 1, parts + i + 2, (m - i - 2) * sizeof(Part));
    --m;
    min_rank = kNone;
    for (size_t j = 0; j + 1 < m; ++j) {
      if (parts[j].rank < min_rank) {
        min_rank = parts[j].rank;
        min_i = j;
      }
    }
  }
  if (ids)
    for (size_t j = 0; j + 1 < m; ++j)
      ids->push_back(ranks.find(p + parts[j].start, parts[j + 1].start - parts[j].start));
  return m - 1;
}

namespace {

std::optional<size_t> tree_merge_of(const RankTable& ranks, const uint8_t* p, size_t len, std::vector<uint32_t>* ids,
                                    const std::function<bool()>* stop) {
  if (len < std::numeric_limits<uint32_t>::max()) return tree_merge<uint32_t>(ranks, p, len, ids, stop);
  return tree_merge<uint64_t>(ranks, p, len, ids, stop);
}

}  // namespace

size_t bpe_tree(const RankTable& ranks, const uint8_t* p, size_t len, std::vector<uint32_t>* ids) {
  return *tree_merge_of(ranks, p, len, ids, nullptr);
}

size_t bpe_piece(const RankTable& ranks, const uint8_t* p, size_t len, std::vector<uint32_t>* ids) {
  if (len <= 1) return bpe_scan(ranks, p, len, ids);
  // Most pieces are whole tokens.
  if (uint32_t r = ranks.find(p, len); r != kNone) {
    if (ids) ids->push_back(r);
    return 1;
  }
  return len <= kBpeScanLimit ? bpe_scan(ranks, p, len, ids) : bpe_tree(ranks, p, len, ids);
}

std::optional<size_t> bpe_piece_count(const RankTable& ranks, const uint8_t* p, size_t len,
                                      const std::function<bool()>& stop) {
  if (len <= kBpeScanLimit || !stop) return bpe_piece(ranks, p, len, nullptr);
  if (ranks.find(p, len) != kNone) return 1;
  return tree_merge_of(ranks, p, len, nullptr, &stop);
}

}  // namespace quorvel
