#pragma once
// The needs of a change: names a reader of the change will want to look up
// (definitions the changed lines call or import, types they mention,
// conditions they assert, tests of what changed, the changed definitions
// themselves, background vocabulary), each with a role and a weight.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_set.h"
#include "types/arena_texts.h"
#include "types/fragment.h"
#include "utility/needs/need.h"

namespace quorvel {

// The working table of one derivation: (role, name) -> need; the first
// insertion of a key wins for good. Iteration follows insertion order.
class NeedTable {
 public:
  NeedTable() = default;
  // Asks `stop_before_growing` before each growth of its keys (a long step
  // on a table of millions); once it says stop, the table takes no new key.
  explicit NeedTable(std::function<bool()> stop_before_growing) : stop_before_growing_(std::move(stop_before_growing)) {}
  // False when the key was already present or the table was stopped
  // (nothing changes then).
  bool insert(std::string_view role, std::string name, SharedText path, double weight);
  bool contains(std::string_view role, std::string_view name) const;
  bool empty() const { return needs_.empty(); }
  size_t size() const { return needs_.size(); }
  const std::vector<Need>& needs() const { return needs_; }
  std::vector<Need> take() && { return std::move(needs_); }

 private:
  // The key of (role, name): the role, a NUL (no role holds one), the name.
  static std::string key(std::string_view role, std::string_view name);
  // The keys in an arena: a derivation stopped with millions of needs frees
  // a few blocks, not one or two per need.
  ArenaTextSet keys_;
  std::vector<Need> needs_;
  std::function<bool()> stop_before_growing_;
  bool stopped_ = false;
};

// `fragments` is the run's full fragment list, `core` its core set,
// `diff_text` the unified diff. Never fails. Once `stopped` (asked every so
// many steps) says so, the derivation gives up: no needs. Given the cap that
// cap_needs will apply, the needs of the changed lines' plain words (one per
// word) stop at the first that no cap could keep, which cap_needs then
// cuts to the same needs as it would have without the bound.
std::vector<Need> compute_needs(std::span<const Fragment> fragments, const CoreSet& core, std::string_view diff_text,
                                const std::function<bool()>& stopped = {}, uint64_t max_needs = UINT64_MAX);

// Keeps at most `max_needs`: when there are more, the highest weights (total
// order), then role and name ascending; returns whether it cut.
bool cap_needs(std::vector<Need>& needs, uint64_t max_needs);

}  // namespace quorvel
