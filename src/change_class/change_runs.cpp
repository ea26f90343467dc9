/*
 * Splits a unified diff into runs, each an unbroken stretch of removed and added lines with its
 * path, its line ranges and the context lines next to it. parse_change_runs walks the diff once,
 * tracking the file, the hunk and both line numbers, and feeds a ChangeRunsBuilder. The builder
 * copies texts into one buffer and records them as offsets; finish turns the offsets into views
 * once nothing more will be added. Texts are kept first, then a run is opened, given its lines and
 * closed, and finish comes last.
 */
#include "change_class/change_runs.h"

#include <algorithm>
#include <limits>

#include "change_class/change_runs_internal.h"
#include "git/diff_paths.h"
#include "git/git_text.h"
#include "resource/run_state.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {
namespace {

// The line of a diff at `at`, as `next_line` reads it, except that an
// unterminated last line loses its '\r' too. Read one at a time: a list of
// every line of a large diff was made before the first look at the run.
std::optional<std::string_view> next_diff_line(std::string_view text, size_t& at) {
  std::optional<std::string_view> line = next_line(text, at);
  if (line && at > text.size() && line->ends_with('\r')) line->remove_suffix(1);
  return line;
}

// The path of a "--- " or "+++ " line: up to the first tab, unquoted, absent
// for /dev/null, the two-character side prefix removed.
std::optional<std::string> run_header_path(std::string_view rest, std::string_view prefix) {
  size_t tab = rest.find('\t');
  // The name is cut at a raw tab before it is unquoted, because a tab that belongs to a quoted
  // name is written as an escape.
  if (tab != std::string_view::npos) rest = rest.substr(0, tab);
  std::string path = unquote_git_path(rest);
  if (path == "/dev/null") return std::nullopt;
  // The prefix is removed only when it is really there, so a diff written without prefixes keeps
  // its whole paths.
  if (path.size() >= 2 && std::string_view(path).substr(0, 2) == prefix) path.erase(0, 2);
  return path;
}

// The largest value stays as it is, so an overlong count does not wrap round to zero.
uint32_t saturating_inc(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

}  // namespace

std::optional<uint32_t> parse_range_start(std::string_view text) {
  // "12,3" gives 12; without a comma the whole text is the number.
  return parse_line_number(text.substr(0, text.find(',')));
}

// Lines are compared by their text, so runs whose views lie in different buffers can be equal.
bool operator==(const ChangeRun& a, const ChangeRun& b) {
  return a.path == b.path && std::ranges::equal(a.removed, b.removed) && std::ranges::equal(a.added, b.added) &&
         a.context_before == b.context_before && a.context_after == b.context_after && a.old_start == b.old_start &&
         a.old_count == b.old_count && a.new_start == b.new_start && a.new_count == b.new_count;
}

// Makes ChangeRuns: texts are copied into the runs' buffer as they come, and
// the runs' views are made once the buffer is whole. A run's removed lines
// and then its added lines sit side by side in the list of lines, whatever
// their order in the diff.
class ChangeRunsBuilder {
 public:
  // An offset and a size, not a view, because the buffer may move as it grows.
  struct Piece {
    size_t at = 0;
    size_t size = 0;
  };
  struct Draft {
    Piece path;
    std::optional<Piece> context_before;
    std::optional<Piece> context_after;
    size_t removed_at = 0, removed_count = 0, added_at = 0, added_count = 0;
    uint32_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
  };

  Piece keep(std::string_view text) {
    const Piece piece{out_.text_.size(), text.size()};
    out_.text_.insert(out_.text_.end(), text.begin(), text.end());
    return piece;
  }
  std::optional<Piece> keep_optional(const std::optional<std::string>& text) {
    return text ? std::optional<Piece>(keep(*text)) : std::nullopt;
  }

  // A new run, open for its lines until close().
  Draft& open(Piece path, std::optional<Piece> context_before) {
    // A run still open ends here without a context line after it. The reference returned below
    // holds only until the next open, when the list of drafts may move.
    close(std::nullopt);
    Draft& draft = drafts_.emplace_back();
    draft.path = path;
    draft.context_before = context_before;
    open_ = true;
    return draft;
  }
  Draft& current() { return drafts_.back(); }
  // Removed and added lines wait in separate lists because a diff may interleave them, while each
  // kind must end up contiguous.
  void line(bool removed, std::string_view text) { (removed ? removed_ : added_).push_back(keep(text)); }
  void close(std::optional<Piece> context_after) {
    // Closing with no run open does nothing, so callers need not check first.
    if (!open_) return;
    Draft& draft = drafts_.back();
    draft.context_after = context_after;
    // The start is the size of the list before the insertion. With 5 lines stored, 2 removed and 1
    // added, removed_at is 5, added_at is 7 and the list ends at 8.
    draft.removed_at = lines_.size();
    draft.removed_count = removed_.size();
    lines_.insert(lines_.end(), removed_.begin(), removed_.end());
    draft.added_at = lines_.size();
    draft.added_count = added_.size();
    lines_.insert(lines_.end(), added_.begin(), added_.end());
    removed_.clear();
    added_.clear();
    open_ = false;
  }
  std::vector<Draft>& drafts() { return drafts_; }

  ChangeRuns finish() {
    close(std::nullopt);
    const char* base = out_.text_.data();
    // An empty piece views a literal, so its pointer is not null even when the buffer is empty.
    const auto view = [base](Piece p) { return std::string_view(p.size ? base + p.at : "", p.size); };
    const auto optional_view = [&](const std::optional<Piece>& p) {
      return p ? std::optional<std::string_view>(view(*p)) : std::nullopt;
    };
    out_.lines_.reserve(lines_.size());
    for (Piece p : lines_) out_.lines_.push_back(view(p));
    // The span is taken after the list of lines is full; a later push_back could move the list and
    // leave the runs pointing at freed memory.
    const std::span<const std::string_view> lines(out_.lines_);
    out_.runs_.reserve(drafts_.size());
    for (const Draft& d : drafts_)
      out_.runs_.push_back({view(d.path), lines.subspan(d.removed_at, d.removed_count),
                            lines.subspan(d.added_at, d.added_count), optional_view(d.context_before),
                            optional_view(d.context_after), d.old_start, d.old_count, d.new_start, d.new_count});
    return std::move(out_);
  }

 private:
  ChangeRuns out_;
  std::vector<Piece> lines_;
  std::vector<Piece> removed_, added_;  // the open run's
  std::vector<Draft> drafts_;
  bool open_ = false;
};

ChangeRuns::ChangeRuns(std::vector<ChangeRunTexts> runs) {
  ChangeRunsBuilder builder;
  for (const ChangeRunTexts& run : runs) {
    const ChangeRunsBuilder::Piece path = builder.keep(run.path);
    ChangeRunsBuilder::Draft& draft = builder.open(path, builder.keep_optional(run.context_before));
    // Starts and counts are taken as given and not checked against the number of lines.
    draft.old_start = run.old_start;
    draft.old_count = run.old_count;
    draft.new_start = run.new_start;
    draft.new_count = run.new_count;
    for (const std::string& line : run.removed) builder.line(true, line);
    for (const std::string& line : run.added) builder.line(false, line);
    builder.close(builder.keep_optional(run.context_after));
  }
  *this = builder.finish();
}

ChangeRuns parse_change_runs(std::string_view diff_text, RunState* run_state) {
  constexpr uint64_t kLinesPerPoll = kStopPeriods.items;
  uint64_t lines = 0;
  ChangeRunsBuilder runs;
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  // The path of the file's runs, kept once for all of them.
  ChangeRunsBuilder::Piece run_path;
  bool path_kept = false;
  bool in_hunk = false;
  uint32_t old_line = 0;
  uint32_t new_line = 0;
  // The last context line, as the diff holds it and once kept.
  std::string_view last_context;
  bool has_context = false;
  std::optional<ChangeRunsBuilder::Piece> last_context_kept;
  // Copies the last context line at most once and only when a run needs it. One line between two
  // runs thus serves as the context after the first and before the second.
  const auto kept_context = [&]() -> std::optional<ChangeRunsBuilder::Piece> {
    if (has_context && !last_context_kept) last_context_kept = runs.keep(last_context);
    return last_context_kept;
  };
  bool run_open = false;

  size_t at = 0;
  while (const std::optional<std::string_view> next = next_diff_line(diff_text, at)) {
    const std::string_view line = *next;
    // A stopped parse returns no runs at all, not those found so far.
    if (run_state && step_due(++lines, kLinesPerPoll) && run_stop_requested(*run_state)) return {};
    // Lines inside a hunk start with a blank, a sign or a backslash, so a line starting with "@@"
    // or "diff" can be tested for before the hunk state. From "@@ -10,3 +12,4 @@" only the starts
    // 10 and 12 are used; the counts come from the lines themselves.
    if (line.starts_with("@@ -")) {
      auto pieces = split_whitespace(line.substr(4), 2);
      std::optional<uint32_t> old_start, new_start;
      if (!pieces.empty()) old_start = parse_range_start(pieces[0]);
      if (pieces.size() > 1 && pieces[1].starts_with("+")) new_start = parse_range_start(pieces[1].substr(1));
      if (old_start && new_start) {
        run_open = false;
        runs.close(std::nullopt);
        // Context does not carry over from one hunk to the next, since the lines are not
        // neighbours in the file.
        has_context = false;
        last_context_kept.reset();
        old_line = *old_start;
        new_line = *new_start;
        in_hunk = true;
      }
      continue;
    }
    if (line.size() >= 5 && line.starts_with("diff ")) {
      old_path.reset();
      new_path.reset();
      path_kept = false;
      // A run still open is left to the next hunk header or to finish, which close it without
      // context.
      in_hunk = false;
      continue;
    }
    // File headers are read only outside a hunk: inside one, a removed line whose text is "-- x"
    // also appears as "--- x".
    if (!in_hunk) {
      if (line.starts_with("--- ")) {
        old_path = run_header_path(line.substr(4), "a/");
        path_kept = false;
      } else if (line.starts_with("+++ ")) {
        new_path = run_header_path(line.substr(4), "b/");
        path_kept = false;
      }
      continue;
    }
    // A wholly empty line counts as a blank context line whose leading space was lost.
    char first = line.empty() ? ' ' : line.front();
    if (first == '\\') continue;  // "\ No newline at end of file"
    if (first == '-' || first == '+') {
      if (!run_open) {
        if (!path_kept) {
          // The new path is preferred; a deleted file has none, because /dev/null reads as absent,
          // and falls back to the old path.
          run_path = runs.keep(new_path ? *new_path : (old_path ? *old_path : std::string()));
          path_kept = true;
        }
        // The context line must be kept before the two resets below, which forget it.
        ChangeRunsBuilder::Draft& run = runs.open(run_path, kept_context());
        has_context = false;
        last_context_kept.reset();
        run.old_start = old_line;
        run.new_start = new_line;
        run_open = true;
      }
      ChangeRunsBuilder::Draft& run = runs.current();
      runs.line(first == '-', line.substr(1));
      if (first == '-') {
        run.old_count = saturating_inc(run.old_count);
        old_line = saturating_inc(old_line);
      } else {
        if (run.new_count == 0) run.new_start = new_line;
        run.new_count = saturating_inc(run.new_count);
        new_line = saturating_inc(new_line);
      }
      continue;
    }
    last_context = line.empty() ? std::string_view() : line.substr(1);
    has_context = true;
    last_context_kept.reset();
    if (run_open) {
      // This line has just become the last context, so it closes the run and stays available for
      // the run that follows.
      runs.close(kept_context());
      run_open = false;
    }
    old_line = saturating_inc(old_line);
    new_line = saturating_inc(new_line);
  }

  for (ChangeRunsBuilder::Draft& run : runs.drafts()) {
    if (run.new_count == 0 && run.new_start > 0) --run.new_start;
    if (run.old_count == 0 && run.old_start > 0) --run.old_start;
  }
  return runs.finish();
}

namespace {
// The x flag ignores the layout of the pattern and the i flag its case. A line matches by starting
// with one of the listed keys, or by holding a sha256 digest, a three-part version or a word of 7
// to 64 hexadecimal digits; a plain number such as 1234567 also fits the last.
const LazyRegex kMechanicalLine(
      "(?ix)\n"
      "        (^\\s*(tag|version|rev|ref|sha|digest|image|newTag|newName|commit|checksum|integrity)\\s*[:=])\n"
      "        | (sha256:[0-9a-f]{12,})\n"
      "        | (\\bv?\\d+\\.\\d+\\.\\d+(?:[-+.][0-9A-Za-z.]+)?\\b)\n"
      "        | (\\b[0-9a-f]{7,64}\\b)\n"
      "        ");
}  // namespace

const Regex& mechanical_line_regex() { return kMechanicalLine.get(); }

std::string_view change_class_text(ChangeClass c) {
  // There is no default case, so compilers can warn when a new class is not handled; the return
  // below covers a value outside the enumeration.
  switch (c) {
    case ChangeClass::Content: return "content";
    case ChangeClass::Unknown: return "unknown";
    case ChangeClass::Mechanical: return "mechanical";
    case ChangeClass::Generated: return "generated";
    case ChangeClass::Layout: return "layout";
  }
  return "unknown";
}

}  // namespace quorvel
