#pragma once
// The nine resource limits of one run.
#include <cstdint>
#include <limits>
#include <string>

#include "util/json_fwd.h"

namespace quorvel {

struct ResourceLimits {
  uint64_t max_wall_secs = std::numeric_limits<uint64_t>::max();
  uint64_t max_source_bytes = 268435456;
  uint64_t max_file_bytes = 100000;
  uint64_t max_changed_file_bytes = 5000000;
  uint64_t max_candidate_files = 200000;
  uint64_t max_fragments_per_file = 200;
  uint64_t max_edge_contributions = 20000000;
  uint64_t max_out_edges_per_node = 64;
  uint64_t max_needs = 4000;

  static ResourceLimits from_env(uint64_t wall_secs);
  // All nine limits at the largest value: no deadline, nothing ever reached.
  static ResourceLimits unlimited();

  Json to_json_value() const;
};

}  // namespace quorvel
