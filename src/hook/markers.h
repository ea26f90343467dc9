#pragma once
// Review markers: the hook's memory between calls, kept as small files under
// "seen" in the cache directory. Every operation fails silently; a marker
// that cannot be written, read or found only makes the hook repeat work.
// Also the marker names and the review job that bundles them for one range.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "git/temp_objects.h"
#include "hook/records.h"

namespace quorvel::hook {

inline constexpr uint64_t kMarkerAge = 86400;        // seconds a hook marker stays fresh
inline constexpr uint64_t kImpactMarkerAge = 900;    // seconds a marker of the impact function counts
// The largest marker (the before-state of many repositories with many
// remote refs is the largest kind): a bigger file in a marker's place is no
// marker, and is never read.
inline constexpr uint64_t kMarkerMaxBytes = uint64_t{8} << 20;

// A regular file of the user's own, no link, of at most kMarkerMaxBytes,
// written less than `age_secs` whole seconds ago (a time in the future is
// not fresh).
bool marker_is_fresh(std::string_view name, uint64_t age_secs);
// The content of a fresh marker (the empty text when it cannot be read as
// UTF-8); none when not fresh.
std::optional<std::string> read_fresh_marker(std::string_view name, uint64_t age_secs);

struct ReviewMarker {
  std::string text;
  bool partial = false;
};
// A fresh marker, "partial:" taken off the front as the flag.
std::optional<ReviewMarker> read_review_marker(std::string_view name, uint64_t age_secs);
// Replaces the marker atomically (a temporary file renamed over it); content
// larger than kMarkerMaxBytes removes it instead.
void write_marker(std::string_view name, std::string_view content);
void write_review_marker(std::string_view name, std::string_view text, bool partial);
void remove_marker(std::string_view name);
// A try marker counts the review runs of a change: its first line is the
// count; a line after it keeps the error that stopped the last run, so that
// a change whose runs are spent can still name it.
// The fresh marker's first line as an unsigned 32-bit count; 0 otherwise.
uint32_t read_retry_count(std::string_view name);
void write_retry_count(std::string_view name, uint32_t count, std::string_view failure = {});
// The error the fresh try marker keeps; none when the last run did not fail.
std::optional<std::string> read_retry_failure(std::string_view name);

// ASCII letters, digits and '-' of the text, at most 64 of them.
std::string safe_file_component(std::string_view text);
// base + "." + the safe session component, or the base when that is empty.
std::string session_scoped_name(std::string_view base, const std::optional<std::string>& session);
// "before-" + FNV-1a of the command's bytes and one zero byte, session-scoped.
std::string before_marker_name(std::string_view command, const std::optional<std::string>& session);

// What the hook knows about one range before it decides to review it.
struct ReviewJob {
  std::string root;
  std::string range;
  std::string review_marker;  // "id-" fingerprint, session-scoped
  std::string record_marker;  // "rec-" fingerprint, session-scoped
  std::string try_marker;     // "try-" fingerprint, session-scoped
  std::optional<ReviewMarker> cached_review;
  HookTrigger subject;
  // The private objects of a tree the classification wrote (a staged index):
  // held while anything may read the range.
  TempObjectsPtr staged_objects = nullptr;
};

// Records the range in the outcome and names the change by its fingerprint;
// the label "clean" when there is none.
std::variant<ReviewJob, std::string_view> prepare_review_job(std::string root, std::string range, HookTrigger trigger,
                                                             HookOutcome& outcome);

}  // namespace quorvel::hook
