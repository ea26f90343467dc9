#pragma once
// The engine provenance record of a run: which engine produced a result, from
// which input, under which configuration and selection settings.
#include <cstdint>
#include <optional>
#include <string>

#include "effective_config/effective_config.h"
#include "effective_config/range_commits.h"
#include "resource/limits.h"

namespace quorvel {

// The caller's selection settings, passed through unchanged.
struct ProvenanceSelection {
  uint32_t budget_tokens = 0;                   // the budget selection used
  std::optional<uint32_t> budget_requested;     // only when the caller asked for one
  double tau = 0.0;
  std::string gate = "none";                    // "none" or "admission"
};

struct EngineProvenance {
  bool full = false;  // QUORVEL_PROVENANCE is exactly "full"
  std::string schema = "quorvel.provenance.v1";
  std::string engine_name = kEngineName;
  std::string engine_version = kEngineVersion;
  std::optional<std::string> engine_build;
  std::optional<std::string> diff_range;
  std::optional<std::string> base;
  std::optional<std::string> head;
  bool working_tree = false;
  std::string effective_config_hash;                 // 16 lower-case hex digits
  std::optional<EffectiveConfig> effective_config;   // full form only
  std::optional<ResourceLimits> resource_limits;     // full form only
  std::optional<ProvenanceSelection> selection;
};

// Built from the run's range commits (which carry its effective
// configuration) and the caller's selection settings.
EngineProvenance engine_provenance(const RangeCommits& run, std::optional<ProvenanceSelection> selection);

}  // namespace quorvel
