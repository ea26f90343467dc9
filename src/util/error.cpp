/*
 * Joins an error's messages from the outermost context to the innermost cause, separated by ": ".
 */
#include "util/error.h"

namespace quorvel {

std::string Error::chain_text() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace quorvel
