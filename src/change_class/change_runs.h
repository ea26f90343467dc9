#pragma once
// Change runs (the stretches of consecutive removed and added lines of a
// unified diff, each with the context line around it), the mechanical line
// pattern, and the vocabulary of change classes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/regex.h"

namespace quorvel {

struct ChangeRun {
  // New-side path without "b/"; for a deletion the old-side path without
  // "a/"; empty when the diff named neither.
  std::string path;
  std::vector<std::string> removed;  // without the leading '-'
  std::vector<std::string> added;    // without the leading '+'
  std::optional<std::string> context_before;
  std::optional<std::string> context_after;
  // A side without lines starts at the line before the change (git's
  // convention for an empty range), never below 0.
  uint32_t old_start = 0;
  uint32_t old_count = 0;
  uint32_t new_start = 0;
  uint32_t new_count = 0;

  bool operator==(const ChangeRun&) const = default;
};

class RunState;

// The runs of a diff text, in diff order. Never fails: lines that cannot be
// placed are skipped. Given a run, the pass looks at it every few thousand
// lines and gives none once it stops: a stopped run describes its changes
// from their hunks alone.
std::vector<ChangeRun> parse_change_runs(std::string_view diff_text, RunState* run_state = nullptr);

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
