#pragma once
// One representative fragment per file, for the builders that link files
// rather than fragments.
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "resource/run_state.h"
#include "types/fragment.h"
#include "types/fragment_id.h"

namespace quorvel {

// Path text (as it stands in the id) -> the file's representative fragment:
// the largest token count, then the smaller start line, then the smaller end
// line; among complete ties the first in the list. The keys are views of the
// fragments' paths (no copy of each path to free), valid while the
// fragments are.
using RepresentativeMap = std::unordered_map<std::string_view, FragmentId>;
RepresentativeMap representative_fragment_by_path(std::span<const Fragment> fragments);
// The same, looking at `run` (when given) every 4,096 fragments: once it
// stops, the map is empty, for callers that only look paths up in it.
RepresentativeMap representative_fragment_by_path(std::span<const Fragment> fragments, const RunPtr& run);
RepresentativeMap representative_fragment_by_path_refs(std::span<const Fragment* const> fragments);
// The same over some of the fragments, looking at `run` likewise: a builder
// whose files are all in the list takes an empty map for a stopped run.
RepresentativeMap representative_fragment_by_path_refs(std::span<const Fragment* const> fragments, const RunPtr& run);
// Whether `candidate` should replace `kept` as its file's representative
// under that rule (for builders that keep their own per-file tables).
bool better_representative(const Fragment& candidate, const Fragment& kept);

}  // namespace quorvel
