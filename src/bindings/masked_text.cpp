/*
 * Accepts a masked text only when its size equals the input's, so that byte positions carry over.
 */
#include "bindings/masked_text.h"

#include "parsers/syntax.h"

namespace quorvel {

SharedStr masked_code_text(std::string_view path, std::string_view text) {
  if (std::optional<SharedStr> masked = code_only_text(path, text); masked && *masked && (*masked)->size() == text.size()) {
    return *masked;
  }
  return make_shared_str(text);
}

}  // namespace quorvel
