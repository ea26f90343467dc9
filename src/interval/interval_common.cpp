#include "interval/interval_common.h"

#include <algorithm>

#include "tokenizer/o200k.h"

namespace quorvel {

namespace {

// The count of a text the tokenizer could not count: a quarter of its bytes.
uint32_t byte_estimate(std::string_view text) {
  return text.empty() ? 0 : static_cast<uint32_t>(std::min<size_t>(std::max<size_t>(1, text.size() / 4), 4294967295u));
}

}  // namespace

uint32_t safe_token_count(std::string_view text) {
  auto counted = count_o200k_tokens(text);
  return scale_token_count(counted.ok() ? counted.value() : byte_estimate(text));
}

std::optional<uint32_t> safe_token_count_within(std::string_view text, uint32_t cap,
                                                const std::function<bool()>& stop) {
  // The safety factor is at least 1: a raw count past the cap is past it
  // scaled too.
  auto counted = count_o200k_tokens_bounded(text, cap, stop);
  if (counted.ok() && counted->end != BoundedTokenCount::End::Complete) return std::nullopt;
  const uint32_t n = scale_token_count(counted.ok() ? counted->tokens : byte_estimate(text));
  if (n > cap) return std::nullopt;
  return n;
}

uint32_t token_sum(const std::vector<Fragment>& fragments) {
  uint32_t sum = 0;
  for (const Fragment& f : fragments) sum += f.token_count;
  return sum;
}

}  // namespace quorvel
