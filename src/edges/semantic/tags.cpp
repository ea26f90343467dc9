#include "edges/semantic/tags.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "edges/helpers_names.h"
#include "edges/helpers_semantic.h"
#include "edges/semantic/tags_internal.h"
#include "languages/languages.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

constexpr std::string_view kStopWordsText =
    "self this cls super def fn func function lambda return none null nil undefined true false void var let "
    "const val new class struct enum interface impl trait type import from export package module use pub "
    "public private protected static final async await yield int str bool float double char string object any";

constexpr size_t kMinIdentifierBytes = 3;
constexpr size_t kMinFragments = 2;
constexpr size_t kMaxFragments = 5;
constexpr double kForwardWeight = 0.3;
constexpr double kReverseFactor = 0.7;

// The fragments of one identifier, remembered only up to one past the most
// that may link: a longer list links nothing anyway.
struct Occurrences {
  uint32_t count = 0;
  std::array<uint32_t, kMaxFragments> fragments{};

  void add(uint32_t fragment) {
    if (count < kMaxFragments) fragments[count] = fragment;
    if (count <= kMaxFragments) ++count;
  }
};

// `hash` is the identifier's `short_text_hash`.
bool is_stop_word(std::string_view identifier, uint64_t hash) {
  static const Immortal<NameNumbers> stops([] {
    NameNumbers out;
    for (std::string_view word : tags_stop_words()) out.insert(word);
    return out;
  }());
  // Identifiers are usually lower-case ASCII already.
  const bool plain = std::all_of(identifier.begin(), identifier.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
  });
  return plain ? stops->find(identifier, hash) != NameNumbers::kNone
               : stops->find(to_lower(identifier)) != NameNumbers::kNone;
}

}  // namespace

const std::unordered_set<std::string_view>& tags_stop_words() {
  static const Immortal<std::unordered_set<std::string_view>> words([] {
    std::unordered_set<std::string_view> out;
    std::string_view rest = kStopWordsText;
    while (!rest.empty()) {
      size_t space = rest.find(' ');
      out.insert(rest.substr(0, space));
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    return out;
  }());
  return *words;
}

namespace {

// Chunks of fragments are read in parallel.
constexpr size_t kChunkFragments = 1024;
constexpr size_t kChunkEntries = size_t{1} << 16;
// The index is filled a round of chunks at a time: at most this many
// identifiers (or one chunk) wait to be indexed at once.
constexpr size_t kRoundEntries = size_t{1} << 21;

size_t identifier_count(const Fragment& f) { return f.identifiers ? f.identifiers->size() : 0; }

// The fragments split into chunks of at most kChunkFragments fragments and
// kChunkEntries identifiers (or one fragment): the starts of the chunks, then
// the end.
std::vector<size_t> chunk_starts(std::span<const Fragment> fragments) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < fragments.size();) {
    starts.push_back(i);
    size_t entries = 0;
    const size_t last = std::min(fragments.size(), i + kChunkFragments);
    do entries += identifier_count(fragments[i++]);
    while (i < last && entries < kChunkEntries);
  }
  starts.push_back(fragments.size());
  return starts;
}

}  // namespace

EdgeMap TagsEdgeBuilder::build(std::span<const Fragment> fragments, RepoRoot) const {
  // The index is split by identifier hash into shards that are filled and
  // linked in parallel; within a shard, fragments are added in input order,
  // so every identifier's list keeps the order of the fragments. Each
  // identifier is hashed once, for the stop words, its shard and its slot.
  constexpr size_t kShards = 64;
  struct Entry {
    std::string_view identifier;  // owned by the fragment's identifier list
    uint32_t fragment;
    uint32_t hash;  // the low half of the identifier's hash
  };
  // A full hash again for the shard's table, from the half kept: the
  // table's slots and tags spread it over all 64 bits.
  auto rehash = [](uint32_t half) { return half * 0x9E3779B97F4A7C15ULL; };
  const std::vector<size_t> starts = chunk_starts(fragments);
  const size_t chunks = starts.size() - 1;
  std::vector<std::array<std::vector<Entry>, kShards>> buckets;
  auto fill = [&](size_t c, std::array<std::vector<Entry>, kShards>& bucket) {
    SetMembers members;
    for (size_t first = starts[c]; first < starts[c + 1]; first += SetMembers::kSets) {
      const size_t count = std::min(SetMembers::kSets, starts[c + 1] - first);
      members.read(count, [&](size_t k) { return fragments[first + k].identifiers.get(); });
      for (size_t k = 0; k < count; ++k) {
        const size_t i = first + k;
        const bool code_file = is_code_extension(lowercase_extension(fragments[i].path()));
        for (const std::string_view identifier : members.of(k)) {
          if (identifier.size() < kMinIdentifierBytes) continue;
          const uint64_t hash = short_text_hash(identifier);
          if (code_file && is_stop_word(identifier, hash)) continue;
          bucket[hash >> 58].push_back({identifier, static_cast<uint32_t>(i), static_cast<uint32_t>(hash)});
        }
      }
    }
  };
  static_assert(kShards == 64, "the top six bits of the hash pick the shard");

  // Per shard, the identifiers' fragments, filled round by round.
  std::array<NameNumbers, kShards> index;
  std::array<std::vector<Occurrences>, kShards> occurrences;
  for (size_t round = 0; round < chunks;) {
    size_t end = round, entries = 0;
    while (end < chunks && (end == round || entries < kRoundEntries)) {
      for (size_t i = starts[end]; i < starts[end + 1]; ++i) entries += identifier_count(fragments[i]);
      ++end;
    }
    buckets.assign(end - round, {});
    tbb::parallel_for(size_t{0}, end - round, [&](size_t c) { fill(round + c, buckets[c]); });
    tbb::parallel_for(size_t{0}, kShards, [&](size_t shard) {
      for (auto& chunk : buckets) {
        for (const Entry& e : chunk[shard]) {
          const auto [number, fresh] = index[shard].insert(e.identifier, rehash(e.hash));
          if (fresh) occurrences[shard].emplace_back();
          occurrences[shard][number].add(e.fragment);
        }
        std::vector<Entry>().swap(chunk[shard]);
      }
    });
    round = end;
  }

  // Per shard, the linked pairs (earlier fragment, later fragment).
  std::array<std::vector<std::pair<uint32_t, uint32_t>>, kShards> linked;
  tbb::parallel_for(size_t{0}, kShards, [&](size_t shard) {
    for (const Occurrences& occ : occurrences[shard]) {
      if (occ.count < kMinFragments || occ.count > kMaxFragments) continue;
      for (uint32_t a = 0; a < occ.count; ++a)
        for (uint32_t b = a + 1; b < occ.count; ++b)
          if (!same_text(fragments[occ.fragments[a]].path(), fragments[occ.fragments[b]].path()))
            linked[shard].emplace_back(occ.fragments[a], occ.fragments[b]);
    }
  });

  size_t total = 0;
  for (const auto& pairs : linked) total += pairs.size();
  EdgeMap edges;
  edges.reserve(2 * total);
  for (const auto& pairs : linked)
    for (const auto& [a, b] : pairs)
      add_edge_with_reverse(edges, fragments[a].id, fragments[b].id, kForwardWeight, kReverseFactor);
  return edges;
}

std::string TagsEdgeBuilder::name() const { return builder_name_from_type("TagsEdgeBuilder"); }

std::unique_ptr<EdgeBuilder> make_tags_edge_builder() { return std::make_unique<TagsEdgeBuilder>(); }

}  // namespace quorvel
