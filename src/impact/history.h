#pragma once
// The range's view over time: how many of its commits touched a definition's
// lines, and which files still name a path that the range deleted or renamed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "impact/index.h"
#include "impact/report.h"

namespace quorvel {

// The two sides of the range whose commits are counted.
struct RevisionPair {
  std::string left;
  std::string right;
};

// Distinct commits of left..right that touched lines [start, end] of the
// file (`git log -L`, sides validated and fenced); 0 on any failure.
uint64_t count_definition_commits(const ImpactIndex& index, const RevisionPair& pair, std::string_view rel_path,
                                  uint32_t start, uint32_t end);

// ---- Stale path references ----

struct StaleSearch {
  std::vector<StaleReference> references;
  uint64_t omitted = 0;
};

// The places that still name a deleted or renamed path: at most 8 per target
// and 24 in all (the rest counted as omitted).
StaleSearch find_stale_references(const ImpactIndex& index, std::optional<std::string_view> search_revision);

}  // namespace quorvel
