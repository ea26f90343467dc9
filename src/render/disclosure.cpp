#include "render/disclosure.h"

#include <memory>
#include <utility>

#include "git/cat_file.h"
#include "sanitize/config_values.h"
#include "source/file_text.h"

namespace quorvel {

FileTextReader fragment_file_text_reader(std::string root, std::vector<std::string> revisions) {
  // The session starts its child on the first read only.
  auto session = std::make_shared<CatFileSession>(root);
  return [session, root = std::move(root), revisions = std::move(revisions)](
             std::string_view path) -> std::optional<std::string> {
    LoadOutcome loaded = load_file_text(path, root, revisions, session.get(), true);
    if (loaded.kind != LoadOutcome::Kind::Text) return std::nullopt;
    return std::move(loaded.text);
  };
}

const std::optional<std::string>& DisclosureGate::whole_file(std::string_view path) {
  auto it = files_.find(std::string(path));
  if (it == files_.end())
    it = files_.emplace(std::string(path), file_text_ ? file_text_(path) : std::nullopt).first;
  return it->second;
}

SharedStr DisclosureGate::fragment_text(std::string_view path, uint32_t start_line, const SharedStr& text) {
  if (!text || !may_hold_config_values(path)) return text;
  const std::optional<std::string>& file = whole_file(path);
  std::optional<std::string_view> whole;
  if (file) whole = *file;
  auto [masked, replaced] = mask_config_values(path, *text, start_line, whole);
  if (replaced.count == 0) return text;
  merge_redactions(report_, replaced);
  return make_shared_str(std::move(masked));
}

SharedStr DisclosureGate::sanitized(const SharedStr& text) {
  if (!text) return text;
  auto [redacted, replaced] = redact_secrets(*text);
  if (replaced.count == 0) return text;
  merge_redactions(report_, replaced);
  return make_shared_str(std::move(redacted));
}

void DisclosureGate::sanitize_in_place(std::string& text) {
  RedactionReport replaced = redact_secrets_if_any(text);
  if (replaced.count > 0) merge_redactions(report_, replaced);
}

}  // namespace quorvel
