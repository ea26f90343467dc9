#include "interval/interval_common.h"

#include <algorithm>

#include "tokenizer/o200k.h"

namespace quorvel {

uint32_t safe_token_count(std::string_view text) {
  uint32_t n = 0;
  auto counted = count_o200k_tokens(text);
  if (counted.ok())
    n = counted.value();
  else if (!text.empty())
    n = static_cast<uint32_t>(std::min<size_t>(std::max<size_t>(1, text.size() / 4), 4294967295u));
  return scale_token_count(n);
}

uint32_t token_sum(const std::vector<Fragment>& fragments) {
  uint32_t sum = 0;
  for (const Fragment& f : fragments) sum += f.token_count;
  return sum;
}

}  // namespace quorvel
