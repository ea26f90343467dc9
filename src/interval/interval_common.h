#pragma once
// Small shared pieces of the selection passes: kind groups, the greedy result
// record and the budget token count.
#include <cstdint>
#include <optional>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "types/fragment.h"
#include "util/order.h"

namespace quorvel {

// The larger of two values, ignoring a NaN operand.
inline double max_ignoring_nan(double a, double b) {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}

// Truncates toward zero after clamping to [0, 4294967295] (NaN gives 0).
inline uint32_t clamp_to_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

// Hash of a (path, line) key.
struct LineKeyHash {
  size_t operator()(const std::pair<std::string_view, uint32_t>& k) const noexcept {
    return std::hash<std::string_view>{}(k.first) * 31 + k.second;
  }
};

// The result of a greedy pass (interval or Boltzmann selection).
struct GreedyResult {
  std::vector<Fragment> fragments;  // in the order of acceptance
  FragmentIdSet substitute_ids;
  uint64_t greedy_iters = 0;
  double stopping_certificate = 0.0;
  uint32_t tokens_used = 0;
};

// The budget token count of a text: o200k_base tokens, or max(1, bytes / 4)
// (0 for an empty text) when the tokenizer cannot be loaded, scaled by the
// token safety factor.
uint32_t safe_token_count(std::string_view text);
// safe_token_count when it is at most `cap`, else none; the count ends once it
// passes the cap, so that a long text costs no more than the cap's tokens,
// or once `stop` (when given) answers true, which also gives none: a count
// that gave up does not show the text fits.
std::optional<uint32_t> safe_token_count_within(std::string_view text, uint32_t cap,
                                                const std::function<bool()>& stop = {});

// Sum of the fragments' token counts, wrapping in 32 bits.
uint32_t token_sum(const std::vector<Fragment>& fragments);

}  // namespace quorvel
