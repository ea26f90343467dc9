#include "effective_config/provenance.h"

#include <cstring>

namespace quorvel {

EngineProvenance engine_provenance(const RangeCommits& run, std::optional<ProvenanceSelection> selection) {
  EngineProvenance p;
  p.full = provenance_full_mode();
  p.diff_range = run.diff_range;
  p.base = run.base;
  p.head = run.head;
  p.working_tree = run.working_tree;
  // Overrides are emptied before hashing (hash_hex does that), so runs with
  // the same effective values hash alike however the values were set.
  p.effective_config_hash = run.config.hash_hex();
  if (p.full) {
    p.effective_config = run.config;
    p.resource_limits = run.config.resources;
  }
  p.selection = std::move(selection);
  const char* build = engine_build_id();
  if (build && std::strlen(build) == 40) p.engine_build = build;
  return p;
}

}  // namespace quorvel
