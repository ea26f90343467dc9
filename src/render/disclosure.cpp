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

const DisclosureGate::FileFacts& DisclosureGate::file_facts(std::string_view path, bool needed) {
  FileFacts& facts = files_.try_emplace(std::string(path)).first->second;
  if (facts.asked || !needed || !file_text_) return facts;
  facts.asked = true;
  const std::optional<std::string> text = file_text_(path);
  if (!text) return facts;
  facts.read = true;
  facts.key_blocks = private_key_block_lines(*text);
  if (may_hold_config_values(path)) {
    facts.masks = ConfigValueMasks::of_file(path, *text, [this] { return run_ && run_stop_requested(*run_); });
    facts.stopped = !facts.masks;
  }
  return facts;
}

SharedText DisclosureGate::fragment_text(std::string_view path, uint32_t start_line, const SharedText& text) {
  if (!text) return text;
  const bool config = may_hold_config_values(path);
  const FileFacts& facts = file_facts(path, config || may_show_private_key_body(*text));
  const size_t first_line = std::max<uint32_t>(start_line, 1) - 1;
  std::optional<std::string> shown;
  if (config) {
    auto [masked, replaced] =
        facts.masks     ? facts.masks->apply(*text, first_line)
        : facts.stopped ? ConfigValueMasks::of_fragment_of_unscanned_file(path, *text).apply(*text, 0)
                        : ConfigValueMasks::of_fragment(path, *text).apply(*text, 0);
    if (replaced.count > 0) {
      merge_redactions(report_, replaced);
      shown = std::move(masked);
    }
  }
  // Key lines: by the file's blocks, or failing closed by the fragment's own.
  const std::string_view current = shown ? std::string_view(*shown) : std::string_view(*text);
  auto keyed = facts.read ? redact_key_block_lines(current, first_line + 1, facts.key_blocks)
                          : redact_key_block_lines(current, 1, private_key_block_lines_of_piece(current));
  if (keyed) {
    merge_redactions(report_, RedactionReport{{"private_key"}, keyed->second});
    shown = std::move(keyed->first);
  }
  return shown ? make_shared_text(std::move(*shown)) : text;
}

SharedText DisclosureGate::sanitized(const SharedText& text) {
  if (!text) return text;
  auto [redacted, replaced] = redact_secrets(*text);
  if (replaced.count == 0) return text;
  merge_redactions(report_, replaced);
  return make_shared_text(std::move(redacted));
}

void DisclosureGate::sanitize_in_place(std::string& text) {
  RedactionReport replaced = redact_secrets_if_any(text);
  if (replaced.count > 0) merge_redactions(report_, replaced);
}

}  // namespace quorvel
