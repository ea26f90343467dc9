#pragma once
// The files that a coding agent's session and its subagents edited, read
// from their transcripts (JSON lines; never written). The scan is bounded and
// gives no answer at all rather than a partial one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "hook/records.h"

namespace quorvel::hook {

inline constexpr uint64_t kTranscriptBudget = 268435456;  // bytes over all files of one scan
// The longest line (its line feed included) that a scan holds and parses; a
// longer one is passed over when it cannot hold an edit, and otherwise makes
// the scan give no answer.
inline constexpr size_t kTranscriptLineBound = size_t{8} << 20;

// Paths in canonical form, compared component by component.
class EditedSet {
 public:
  void insert(std::string_view path);
  bool contains(std::string_view path) const;
  size_t size() const { return paths_.size(); }

 private:
  std::unordered_set<std::string> paths_;
};

// None when the payload names no transcript, a transcript cannot be opened or
// read, the transcripts exceed the budget, a line past the bound may hold an
// edit, or the hook's time is spent (the scan polls the calling thread's run).
std::optional<EditedSet> session_edit_set(const HookPayload& payload);

// The edited path of each block that uses an edit tool (Edit, Write,
// MultiEdit, NotebookEdit), in block order.
std::vector<std::string> edited_paths_in_content(const Json& content);

// The path canonicalised; else its canonical parent joined with its last
// component when that is a plain name; else the path as given.
std::string canonical_edit_path(std::string_view path);

}  // namespace quorvel::hook
