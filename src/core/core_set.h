#pragma once
// The core set: the fragments that the change's hunks touch, with the classes
// that enclose them, and the changed-line mass of each core fragment.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "git/diff.h"
#include "types/fragment.h"

namespace quorvel {

using CoreSet = FlatFragmentIdSet;

// The changed lines of a hunk: new_start .. new_start + new_count - 1, or for
// a hunk that only removes lines the single line new_start (0 read as 1 when
// old_count is above 0). Unsigned 32-bit arithmetic.
std::pair<uint32_t, uint32_t> changed_range(const DiffHunk& hunk);

// Reads only; never fails.
CoreSet compute_core_set(std::span<const DiffHunk> hunks, std::span<const Fragment> fragments);
// The same, asking `stopped` every 4,096 steps of each pass (a million
// changed files take seconds): none once it answers true.
std::optional<CoreSet> compute_core_set_unless_stopped(std::span<const DiffHunk> hunks,
                                                       std::span<const Fragment> fragments,
                                                       const std::function<bool()>& stopped);

// The changed files a stopped run represents by a fragment: the first ones
// of its fragments' order. Its answer lists every changed file, but the work
// after the stop on each one it places grows with them, and no budget shows
// more of them.
inline constexpr size_t kStoppedRunFiles = 4096;

// Of the core set, only the first fragment of each file in `fragments`
// order (the one a run stopped before scoring keeps), found without the
// whole set; for the first kStoppedRunFiles files of `fragments` only (a
// file's fragments come together).
CoreSet first_core_fragments(std::span<const DiffHunk> hunks, std::span<const Fragment> fragments);

// Per core fragment the changed lines of the hunks that overlap it: whole
// hunks, or with `clip_to_fragment` only the lines inside the fragment. Core
// fragments that overlap no hunk get the largest hunk of their file, once
// some core fragment overlaps a hunk. `stop`, when given, is asked every few
// thousand steps; once it answers true the map comes back empty.
FlatFragmentIdMap<double> core_changed_line_mass(std::span<const DiffHunk> hunks, const CoreSet& core,
                                                 std::span<const Fragment> fragments, bool clip_to_fragment,
                                                 const std::function<bool()>& stop = {});

}  // namespace quorvel
