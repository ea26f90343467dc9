#pragma once
// The six builder registries and builder selection. Each registry function
// creates a fresh list of builder objects in a fixed order; the order matters
// (the earlier builder decides a pair's category, the trace numbers builders
// by position). `enabled_builders` is the only way to obtain builders, so that
// one name in QUORVEL_DISABLE_BUILDERS takes a builder out everywhere.
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
#include <string>
#include <vector>

#include "edges/base.h"
#include "resource/run_state.h"
#include "types/fragment.h"

namespace quorvel {

using BuilderList = std::vector<std::unique_ptr<EdgeBuilder>>;
using RegistryFn = BuilderList (*)();

// python ... terraform, tags (37).
BuilderList semantic_edge_builders();
// containment, sibling, test.
BuilderList structural_edge_builders();
// configtocode, cicd, docker, buildsystem, helm, kubernetes.
BuilderList config_edge_builders();
// documentstructure, anchorlink, citation.
BuilderList document_edge_builders();
// lexical.
BuilderList similarity_edge_builders();
// cochange.
BuilderList history_edge_builders();

struct RegistryGroup {
  std::string_view name;  // an edge category text
  RegistryFn registry;
};
// The six groups in the order the edge stage composes them.
std::span<const RegistryGroup> registry_groups();

// The names QUORVEL_DISABLE_BUILDERS lists (read afresh): split at ",",
// trimmed, empty pieces dropped, ASCII lower-cased. Unset or not UTF-8: none.
std::unordered_set<std::string> disabled_builder_names();

// The registry's builders without the disabled ones, in registry order.
BuilderList enabled_builders(RegistryFn registry);

// The flat list of (group, builder) pairs of the enabled builders of all
// groups, in group order; the similarity and history groups are passed over
// when `skip_similarity_and_history` is set.
std::vector<BuilderPair> enabled_builder_pairs(bool skip_similarity_and_history);

// Whether a run with this many fragments leaves out the similarity and history
// groups: more than the fragment threshold (2000).
bool skip_similarity_and_history_for(size_t fragment_count);

}  // namespace quorvel
