#include "change_class/change_runs.h"

#include <limits>

#include "change_class/change_runs_internal.h"
#include "git/diff_paths.h"
#include "git/git_text.h"
#include "resource/run_state.h"
#include "util/text.h"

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
  if (tab != std::string_view::npos) rest = rest.substr(0, tab);
  std::string path = unquote_git_path(rest);
  if (path == "/dev/null") return std::nullopt;
  if (path.size() >= 2 && std::string_view(path).substr(0, 2) == prefix) path.erase(0, 2);
  return path;
}

uint32_t saturating_inc(uint32_t v) { return v == std::numeric_limits<uint32_t>::max() ? v : v + 1; }

}  // namespace

std::optional<uint32_t> parse_range_start(std::string_view text) {
  return parse_line_number(text.substr(0, text.find(',')));
}

std::vector<ChangeRun> parse_change_runs(std::string_view diff_text, RunState* run_state) {
  constexpr uint64_t kLinesPerPoll = 4096;
  uint64_t lines = 0;
  std::vector<ChangeRun> runs;
  std::optional<std::string> old_path;
  std::optional<std::string> new_path;
  bool in_hunk = false;
  uint32_t old_line = 0;
  uint32_t new_line = 0;
  std::optional<std::string> last_context;
  bool run_open = false;

  size_t at = 0;
  while (const std::optional<std::string_view> next = next_diff_line(diff_text, at)) {
    const std::string_view line = *next;
    if (run_state && ++lines % kLinesPerPoll == 0 && run_stop_requested(*run_state)) return {};
    if (line.starts_with("@@ -")) {
      auto pieces = split_whitespace(line.substr(4), 2);
      std::optional<uint32_t> old_start, new_start;
      if (!pieces.empty()) old_start = parse_range_start(pieces[0]);
      if (pieces.size() > 1 && pieces[1].starts_with("+")) new_start = parse_range_start(pieces[1].substr(1));
      if (old_start && new_start) {
        run_open = false;
        last_context.reset();
        old_line = *old_start;
        new_line = *new_start;
        in_hunk = true;
      }
      continue;
    }
    if (line.size() >= 5 && line.starts_with("diff ")) {
      old_path.reset();
      new_path.reset();
      in_hunk = false;
      continue;
    }
    if (!in_hunk) {
      if (line.starts_with("--- ")) {
        old_path = run_header_path(line.substr(4), "a/");
      } else if (line.starts_with("+++ ")) {
        new_path = run_header_path(line.substr(4), "b/");
      }
      continue;
    }
    char first = line.empty() ? ' ' : line.front();
    if (first == '\\') continue;  // "\ No newline at end of file"
    if (first == '-' || first == '+') {
      if (!run_open) {
        ChangeRun run;
        run.path = new_path ? *new_path : (old_path ? *old_path : std::string());
        run.context_before = std::move(last_context);
        last_context.reset();
        run.old_start = old_line;
        run.new_start = new_line;
        runs.push_back(std::move(run));
        run_open = true;
      }
      ChangeRun& run = runs.back();
      std::string text(line.substr(1));
      if (first == '-') {
        run.removed.push_back(std::move(text));
        run.old_count = saturating_inc(run.old_count);
        old_line = saturating_inc(old_line);
      } else {
        if (run.new_count == 0) run.new_start = new_line;
        run.added.push_back(std::move(text));
        run.new_count = saturating_inc(run.new_count);
        new_line = saturating_inc(new_line);
      }
      continue;
    }
    std::string context(line.empty() ? std::string_view() : line.substr(1));
    if (run_open) {
      runs.back().context_after = context;
      run_open = false;
    }
    old_line = saturating_inc(old_line);
    new_line = saturating_inc(new_line);
    last_context = std::move(context);
  }

  for (ChangeRun& run : runs) {
    if (run.new_count == 0 && run.new_start > 0) --run.new_start;
    if (run.old_count == 0 && run.old_start > 0) --run.old_start;
  }
  return runs;
}

namespace {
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
