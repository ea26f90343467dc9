/*
 * Builds the limits of a run and writes them out as JSON. from_env draws on three sources: the
 * caller's wall time, environment variables and the fixed values of default_limits(). The JSON
 * side walks one field list, so a limit left out of that list is missing from the output.
 */
#include "resource/limits.h"

#include "resource/env.h"
#include "resource/settings.h"
#include "util/json.h"

namespace quorvel {

ResourceLimits ResourceLimits::from_env(uint64_t wall_secs) {
  const DefaultLimits& fixed = default_limits();
  ResourceLimits l;
  // A test switch: a run with a zero budget expires at its first poll.
  auto expired = env_text("QUORVEL_TEST_DEADLINE_EXPIRED");
  // Only the exact text "1" gives the zero budget; "true" or "01" keeps wall_secs.
  l.max_wall_secs = expired && *expired == "1" ? 0 : wall_secs;
  // A 0 in the variable counts as unset and gives the default, so it cannot switch the limit off.
  l.max_source_bytes = env_usize_nonzero("QUORVEL_MAX_SOURCE_BYTES", 268435456);
  l.max_file_bytes = fixed.max_file_bytes;
  l.max_changed_file_bytes = fixed.max_changed_file_bytes;
  l.max_candidate_files = env_usize_nonzero("QUORVEL_MAX_CANDIDATE_FILES", 200000);
  l.max_fragments_per_file = fixed.max_fragments_per_file;
  l.max_edge_contributions = env_usize_nonzero("QUORVEL_MAX_EDGE_CONTRIBUTIONS", 20000000);
  l.max_out_edges_per_node = env_usize_nonzero("QUORVEL_MAX_EDGES_PER_NODE", 64);
  l.max_needs = env_usize_nonzero("QUORVEL_MAX_NEEDS", 4000);
  return l;
}

ResourceLimits ResourceLimits::unlimited() {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The values fill the fields in declaration order; a tenth field with no value here would keep
  // its own default instead of kMax.
  return ResourceLimits{kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax, kMax};
}

namespace {
template <class F>
void for_each_field(const ResourceLimits& l, F&& f) {
  f("max_wall_secs", l.max_wall_secs);
  f("max_source_bytes", l.max_source_bytes);
  f("max_file_bytes", l.max_file_bytes);
  f("max_changed_file_bytes", l.max_changed_file_bytes);
  f("max_candidate_files", l.max_candidate_files);
  f("max_fragments_per_file", l.max_fragments_per_file);
  f("max_edge_contributions", l.max_edge_contributions);
  f("max_out_edges_per_node", l.max_out_edges_per_node);
  f("max_needs", l.max_needs);
}
}  // namespace

Json ResourceLimits::to_json_value() const {
  Json j = Json::object();
  for_each_field(*this, [&](const char* key, uint64_t value) { j[key] = value; });
  return j;
}

}  // namespace quorvel
