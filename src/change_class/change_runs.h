#pragma once
// Change runs (the stretches of consecutive removed and added lines of a
// unified diff, each with the context line around it), the mechanical line
// pattern, and the vocabulary of change classes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/regex.h"

namespace quorvel {

// One run of a diff, over texts of type `Text` and line lists of type
// `Lines`.
template <class Text, class Lines>
struct BasicChangeRun {
  // New-side path without "b/"; for a deletion the old-side path without
  // "a/"; empty when the diff named neither.
  Text path;
  Lines removed;  // without the leading '-'
  Lines added;    // without the leading '+'
  std::optional<Text> context_before;
  std::optional<Text> context_after;
  // A side without lines starts at the line before the change (git's
  // convention for an empty range), never below 0.
  uint32_t old_start = 0;
  uint32_t old_count = 0;
  uint32_t new_start = 0;
  uint32_t new_count = 0;
};

// A run whose texts are views into the ChangeRuns that holds it.
using ChangeRun = BasicChangeRun<std::string_view, std::span<const std::string_view>>;
// A run given by texts of its own, for runs that come from no diff text.
using ChangeRunTexts = BasicChangeRun<std::string, std::vector<std::string>>;

// Texts and lines compared, not where they are held.
bool operator==(const ChangeRun& a, const ChangeRun& b);

// The runs of a diff, in diff order, with every text they hold in one
// buffer: a change of a million files frees its runs in a few blocks, not a
// path, a line list and lines per run. Moves keep the runs' views; copies
// are not made.
class ChangeRuns {
 public:
  ChangeRuns() = default;
  ChangeRuns(std::vector<ChangeRunTexts> runs);  // NOLINT: implicit, as the runs it holds
  ChangeRuns(ChangeRuns&&) noexcept = default;
  ChangeRuns& operator=(ChangeRuns&&) noexcept = default;
  ChangeRuns(const ChangeRuns&) = delete;
  ChangeRuns& operator=(const ChangeRuns&) = delete;

  size_t size() const { return runs_.size(); }
  bool empty() const { return runs_.empty(); }
  const ChangeRun& operator[](size_t i) const { return runs_[i]; }
  const ChangeRun& front() const { return runs_.front(); }
  const ChangeRun& back() const { return runs_.back(); }
  std::vector<ChangeRun>::const_iterator begin() const { return runs_.begin(); }
  std::vector<ChangeRun>::const_iterator end() const { return runs_.end(); }

  bool operator==(const ChangeRuns& o) const { return runs_ == o.runs_; }

 private:
  friend class ChangeRunsBuilder;
  std::vector<char> text_;
  std::vector<std::string_view> lines_;
  std::vector<ChangeRun> runs_;
};

class RunState;

// The runs of a diff text. Never fails: lines that cannot be placed are
// skipped. Given a run, the pass looks at it every few thousand lines and
// gives none once it stops: a stopped run describes its changes from their
// hunks alone.
ChangeRuns parse_change_runs(std::string_view diff_text, RunState* run_state = nullptr);

// Lines that only carry a version, tag, revision, digest or hash.
const Regex& mechanical_line_regex();

enum class ChangeClass : uint8_t {
  Content = 0,
  Unknown = 1,
  Mechanical = 2,
  Generated = 3,
  Layout = 4,
};

std::string_view change_class_text(ChangeClass c);

// The reason texts that accompany the classes.
inline constexpr std::string_view kReasonMultiLineHunks = "multi-line hunks";
inline constexpr std::string_view kReasonNoHunks = "no hunks";
inline constexpr std::string_view kReasonSingleLineHunks = "single-line hunks";
inline constexpr std::string_view kReasonSingleLineNoText = "single-line hunks, no diff text";
inline constexpr std::string_view kReasonMechanical = "single-line version/tag/digest edits";
inline constexpr std::string_view kReasonGenerated = "generated-file header";
inline constexpr std::string_view kReasonLayout = "whitespace, comments, quotes or import order only";

}  // namespace quorvel
