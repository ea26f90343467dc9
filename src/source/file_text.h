#pragma once
// File text for the stages that read repository files: the per-file loader
// that screens binary and oversized files and normalises the text, the bytes
// decoder, and the capped whole-file reader of the working tree. Content is
// binary by git's own test (git/binary_content.h).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "git/work_tree_file.h"
#include "resource/run_state.h"

namespace quorvel {

class CatFileSession;

// The result of loading one file's text.
struct LoadOutcome {
  enum class Kind : uint8_t {
    Text,     // decoded text; `lossy` when invalid UTF-8 was replaced
    OverCap,  // the copy at the first revision that holds the file is over the cap
    Skipped,  // nothing to read (binary, outside the root, missing, unreadable)
    Limited,  // stopped by the run: `reason` is deadline or cancelled
  };
  Kind kind = Kind::Skipped;
  std::string text;
  bool lossy = false;
  LimitReason reason = LimitReason::Deadline;

  static LoadOutcome make_text(std::string text, bool lossy) {
    LoadOutcome o;
    o.kind = Kind::Text;
    o.text = std::move(text);
    o.lossy = lossy;
    return o;
  }
  static LoadOutcome over_cap() {
    LoadOutcome o;
    o.kind = Kind::OverCap;
    return o;
  }
  static LoadOutcome skipped() { return LoadOutcome{}; }
  static LoadOutcome limited(LimitReason reason) {
    LoadOutcome o;
    o.kind = Kind::Limited;
    o.reason = reason;
    return o;
  }
};

struct DecodedText {
  std::string text;
  bool lossy = false;
};

// An absolute path is canonicalised (else returned as given); a relative one
// is joined onto the root and canonicalised (else the joined path).
std::string resolve_path(std::string_view path, std::string_view root);

// Loads one file's text: from the first of the given revisions that holds
// the file (read through the session when there is one), or else, unless
// the thread reads a revision store, from the working tree. A file on the binary-extension list is never read,
// unless it is `changed`: a changed file is binary by its content alone, so
// that no name hides a changed line. Never fails; records nothing.
LoadOutcome load_file_text(std::string_view path, std::string_view root, const std::vector<std::string>& revisions,
                           CatFileSession* session, bool changed);

// Bytes that the run has read already, so that loading does not read them
// again. With a revision: blobs at that revision, found by repository-
// relative path. Without: working-tree files read whole (each at most the
// candidate byte cap), found by absolute path. `find` gives null for a file
// it does not hold.
struct ReadAhead {
  std::optional<std::string> revision;
  std::function<const std::string*(std::string_view path)> find;
};

// load_file_text for each path, in order, with the same outcomes; the first
// revision's reads go through the session together (pipelined) or come from
// `ahead`, so that a file costs no round trip to git of its own. Holds the
// texts of all the paths at once: callers bound their number.
std::vector<LoadOutcome> load_file_texts(std::span<const std::string> paths, std::string_view root,
                                         const std::vector<std::string>& revisions, CatFileSession* session,
                                         bool changed, const ReadAhead* ahead = nullptr);

}  // namespace quorvel
