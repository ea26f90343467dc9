#include "render/disclosure.h"

#include <algorithm>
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

const DisclosureGate::FileFacts& DisclosureGate::file_facts(std::string_view path) {
  auto [it, inserted] = files_.try_emplace(std::string(path));
  FileFacts& facts = it->second;
  if (!inserted || !file_text_) return facts;
  const std::optional<std::string> text = file_text_(path);
  if (!text) return facts;
  facts.masks = ConfigValueMasks::of_file(path, *text, [this] { return run_ && run_stop_requested(*run_); });
  facts.stopped = !facts.masks;
  return facts;
}

SharedStr DisclosureGate::fragment_text(std::string_view path, uint32_t start_line, const SharedStr& text) {
  if (!text || !may_hold_config_values(path)) return text;
  const FileFacts& facts = file_facts(path);
  auto [masked, replaced] =
      facts.masks     ? facts.masks->apply(*text, std::max<uint32_t>(start_line, 1) - 1)
      : facts.stopped ? ConfigValueMasks::of_fragment_of_unscanned_file(path, *text).apply(*text, 0)
                      : ConfigValueMasks::of_fragment(path, *text).apply(*text, 0);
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
