#include "render/disclosure.h"

#include <string>
#include <utility>

namespace quorvel {

SharedStr disclose_code_text(std::string_view path, const SharedStr& text, RedactionReport& report) {
  if (!text) return text;
  auto [redacted, replaced] = redact_secrets(*text);
  if (replaced.count == 0) return text;
  merge_redactions(report, replaced);
  return make_shared_str(std::move(redacted));
}

void disclose_code_text_in_place(std::string_view path, std::string& text, RedactionReport& report) {
  RedactionReport replaced = redact_secrets_if_any(text);
  if (replaced.count > 0) merge_redactions(report, replaced);
}

}  // namespace quorvel
