#include "pipeline/raw_diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory_resource>
#include <set>
#include <system_error>

#include "git/call_scope.h"
#include "git/cat_file.h"
#include "git/checks.h"
#include "git/diff.h"
#include "git/diff_paths.h"
#include "git/git_error.h"
#include "git/git_text.h"
#include "git/ignore.h"
#include "git/range.h"
#include "git/runner.h"
#include "pipeline/change_classes.h"
#include "pipeline/changed_paths.h"
#include "pipeline/raw_diff_internal.h"
#include "pipeline/repository.h"
#include "resource/run_state.h"
#include "types/arena_texts.h"
#include "types/fragment_id.h"
#include "util/quoted_path.h"
#include "util/regular_file.h"
#include "util/text.h"
#include "util/stop_poll.h"

namespace quorvel {

namespace {

// ---- Sections ----

struct Line {
  std::string_view raw;       // with its line feed
  std::string_view stripped;  // trailing line feeds, then carriage returns, removed
};

// The lines of text[begin, end), one at a time: nothing per line is kept, so
// a diff of many short lines costs no more than its own bytes.
class LineReader {
 public:
  LineReader(std::string_view text, size_t begin, size_t end) : text_(text.substr(0, end)), pos_(begin) {}
  bool next(Line& line) {
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    size_t stop = nl == std::string_view::npos ? text_.size() : nl + 1;
    line.raw = text_.substr(pos_, stop - pos_);
    line.stripped = line.raw;
    while (!line.stripped.empty() && line.stripped.back() == '\n') line.stripped.remove_suffix(1);
    while (!line.stripped.empty() && line.stripped.back() == '\r') line.stripped.remove_suffix(1);
    pos_ = stop;
    return true;
  }
  size_t offset() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_;
};

bool is_section_header(std::string_view stripped) {
  return stripped.size() >= 11 && stripped.starts_with("diff --git ");
}

bool is_hunk_header(std::string_view stripped) { return stripped.size() >= 2 && stripped[0] == '@' && stripped[1] == '@'; }

void read_index_line(std::string_view s, DiffSectionPaths& out) {
  // "index <old>..<new>[ <mode>]"
  std::string_view rest = s.substr(6);
  size_t dots = rest.find("..");
  if (dots == std::string_view::npos) return;
  size_t space = rest.find(' ', dots);
  out.old_side.object_id = std::string(rest.substr(0, dots));
  out.new_side.object_id = std::string(rest.substr(dots + 2, space == std::string_view::npos ? space : space - dots - 2));
  if (space != std::string_view::npos) {
    std::string mode(trim_whitespace(rest.substr(space + 1)));
    if (out.old_side.mode.empty()) out.old_side.mode = mode;
    if (out.new_side.mode.empty()) out.new_side.mode = mode;
  }
}

DiffSectionPaths section_paths(std::string_view text, size_t begin, size_t end, const ResolvedRoot& root) {
  DiffSectionPaths out;
  std::optional<std::string> old_path, new_path;
  std::string_view first;
  bool rename_to = false;
  LineReader lines(text, begin, end);
  Line line;
  while (lines.next(line)) {
    std::string_view s = line.stripped;
    if (first.empty()) first = s;
    if (is_hunk_header(s)) {
      out.has_hunks = true;
      break;
    }
    DiffHeaderPath h = parse_diff_file_header(s, root);
    if (h.side == "new") new_path = std::move(h.path);
    if (h.side == "old") old_path = std::move(h.path);
    if (h.side.empty() && (s.starts_with("--- ") || s.starts_with("+++ "))) out.unplaced_side = true;
    if (h.side == "old" && old_path) out.sides.push_back(*old_path);
    for (std::string_view prefix : {"rename from ", "rename to ", "copy from ", "copy to "}) {
      if (!s.starts_with(prefix)) continue;
      auto side = resolve_inside_root(root, unquote_git_path(trim_whitespace(s.substr(prefix.size()))));
      if (side)
        out.sides.push_back(std::move(*side));
      else
        out.unplaced_side = true;
    }
    if (s.starts_with("index ")) read_index_line(s, out);
    for (auto [prefix, side] : {std::pair<std::string_view, DiffSideInfo*>{"new file mode ", &out.new_side},
                                {"new mode ", &out.new_side},
                                {"deleted file mode ", &out.old_side},
                                {"old mode ", &out.old_side}}) {
      if (s.starts_with(prefix)) side->mode = std::string(trim_whitespace(s.substr(prefix.size())));
    }
  }
  if (new_path) {
    out.path = std::move(new_path);
    return out;
  }
  if (old_path) {
    out.path = std::move(old_path);
    return out;
  }
  // Only a header without file lines: a rename decides, else the
  // "diff --git" line. The rename may lie past a hunk in a body that reads
  // like headers, as the whole section is looked at.
  LineReader again(text, begin, end);
  while (again.next(line)) {
    if (line.stripped.starts_with("rename to ")) {
      out.path = resolve_inside_root(root, unquote_git_path(trim_whitespace(line.stripped.substr(10))));
      rename_to = true;
      break;
    }
  }
  if (!rename_to) out.path = diff_git_line_path(first, root);
  return out;
}

// A path with a ".git" component names git's own files, never a work-tree
// file that could be disclosed.
bool inside_git_dir(std::string_view relative) {
  for (std::string_view comp : split_every(relative, '/'))
    if (to_lower_ascii(comp) == ".git") return true;
  return false;
}

// ---- Private keys shown in part ----
//
// A hunk may show lines of a private-key block without its BEGIN line
// (context lines, the END line, a function-context header that git took from
// inside the block), and then the sanitizer, which looks for whole blocks,
// sees nothing. The file's text at either side tells where its blocks lie:
// every line of a hunk that falls inside one is redacted as "private_key".

constexpr std::string_view kKeyMarker = "[REDACTED:private_key]";
// The bytes a mark can stretch across a seam between two pieces.
size_t boundary_seam_bytes() {
  size_t longest = 0;
  for (std::string_view mark : private_key_boundary_marks()) longest = std::max(longest, mark.size());
  return longest - 1;
}
// The longest line held whole while a side is scanned.
constexpr size_t kMaxScannedLine = size_t{1} << 20;
// The most bytes a side's key lines are searched through for function
// contexts (each key line's bytes once per context). A crafted file of one
// long block and thousands of hunks would cost lines times hunks; past the
// budget every context of the section counts as found in a key line.
constexpr uint64_t kContextSearchBudget = uint64_t{1} << 28;

// Where one side's blocks lie.
struct KeyBlocks {
  std::vector<std::pair<uint64_t, uint64_t>> lines;  // 1-based, inclusive, in file order, disjoint
  std::set<std::string> contexts;  // the wanted function contexts found in a block's line
  bool unclear = false;            // a line too long to judge could hold a boundary
  bool contains(uint64_t line) const {
    // The last block that starts at or before the line.
    auto after = std::upper_bound(lines.begin(), lines.end(), line,
                                  [](uint64_t l, const std::pair<uint64_t, uint64_t>& b) { return l < b.first; });
    return after != lines.begin() && line <= std::prev(after)->second;
  }
};

// Finds the private-key blocks of one side's text, fed piece by piece (a
// side is never held whole), as the sanitizer would find them in the whole
// text, line by line: the lines they cover, and which function contexts of
// the section's hunk headers stand in one of those lines (git takes that
// text from the file; a diff driver of the repository may take any part).
class KeyBlockScanner {
 public:
  explicit KeyBlockScanner(const std::set<std::string>& contexts) : contexts_(contexts) {}

  void feed(std::string_view bytes) {
    // Outside a block, lines without a boundary only move the line count:
    // a piece that holds none (nor one across its start) is counted whole.
    if (!blocks_.in_block() && !boundary_in_overlong_ && !boundary_near(bytes)) {
      size_t last_nl = bytes.rfind('\n');
      if (last_nl != std::string_view::npos) {
        blocks_.skip(static_cast<uint64_t>(std::count(bytes.begin(), bytes.begin() + last_nl + 1, '\n')));
        line_.clear();
        overlong_ = false;
        bytes.remove_prefix(last_nl + 1);
      }
      append(bytes);
      return;
    }
    while (!bytes.empty()) {
      size_t nl = bytes.find('\n');
      append(bytes.substr(0, nl == std::string_view::npos ? bytes.size() : nl));
      if (nl == std::string_view::npos) return;
      end_line();
      bytes.remove_prefix(nl + 1);
    }
  }

  KeyBlocks finish() {
    if (!line_.empty() || overlong_) end_line();
    out_.lines = blocks_.finish();
    return std::move(out_);
  }

 private:
  // A boundary in the piece, or one that starts in the current line and
  // ends in the piece.
  bool boundary_near(std::string_view piece) const {
    if (may_hold_private_key_boundary(piece)) return true;
    const size_t keep = boundary_seam_bytes();
    std::string seam = line_.substr(line_.size() - std::min(line_.size(), keep));
    seam.append(piece.substr(0, keep));
    return may_hold_private_key_boundary(seam);
  }

  void append(std::string_view piece) {
    if (!overlong_ && line_.size() + piece.size() <= kMaxScannedLine) {
      line_.append(piece);
      return;
    }
    // Too long to hold: keep the tail that a boundary could start in.
    overlong_ = true;
    std::string window = line_ + std::string(piece);
    if (may_hold_private_key_boundary(window)) boundary_in_overlong_ = true;
    line_ = window.substr(window.size() - std::min(window.size(), boundary_seam_bytes()));
  }

  void end_line() {
    bool covered;
    if (overlong_) {
      // A boundary may stand in it, or a context may hide in it: unclear.
      covered = blocks_.skip();
      if (boundary_in_overlong_ || (covered && !contexts_.empty())) out_.unclear = true;
    } else {
      covered = blocks_.read(line_);
    }
    if (covered && !overlong_ && !contexts_.empty() && out_.contexts.size() < contexts_.size()) {
      context_work_ += (line_.size() + 1) * contexts_.size();
      if (context_work_ > kContextSearchBudget) {
        out_.contexts = contexts_;
      } else {
        for (const std::string& c : contexts_)
          if (line_.find(c) != std::string::npos) out_.contexts.insert(c);
      }
    }
    line_.clear();
    overlong_ = boundary_in_overlong_ = false;
  }

  const std::set<std::string>& contexts_;
  uint64_t context_work_ = 0;
  KeyBlocks out_;
  std::string line_;
  bool overlong_ = false;
  bool boundary_in_overlong_ = false;
  KeyBlockLines blocks_;
};

bool is_all_zero(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

// Links and submodules have no file text that could hold a block.
bool holds_file_text(const DiffSideInfo& side) { return side.mode.empty() || side.mode.starts_with("100"); }

// The function contexts of a section's hunk headers.
std::set<std::string> hunk_contexts(std::string_view text, size_t begin, size_t end) {
  std::set<std::string> out;
  LineReader lines(text, begin, end);
  Line line;
  while (lines.next(line)) {
    if (!is_hunk_header(line.stripped)) continue;
    if (auto h = parse_hunk_header(line.stripped)) {
      std::string_view context = trim_whitespace(line.stripped.substr(h->end));
      if (!context.empty()) out.emplace(context);
    }
  }
  return out;
}

struct SideScanner {
  std::string_view root;
  bool new_side_in_work_tree;
  std::optional<CatFileSession> session;

  // Scans one side: none when it has no text; unclear when it cannot be
  // read; an error when the call was cancelled or ran out of time.
  Result<KeyBlocks> scan(const DiffSideInfo& side, bool is_new, const std::string& path,
                         const std::set<std::string>& contexts) {
    KeyBlockScanner scanner(contexts);
    if (side.object_id.empty() || is_all_zero(side.object_id) || !holds_file_text(side)) return scanner.finish();
    if (is_new && new_side_in_work_tree) return scan_file(path, scanner);
    if (!session) session.emplace(std::string(root));
    auto scanned = session->scan_object(side.object_id, [&](std::string_view piece) { scanner.feed(piece); });
    KeyBlocks blocks = scanner.finish();
    if (!scanned) {
      if (ends_the_call(scanned.error())) return scanned.error();
      blocks.unclear = true;
    }
    return blocks;
  }

  // A work-tree file: a regular file only (never blocking on a FIFO), read
  // in pieces under the call's deadline and cancel token.
  static Result<KeyBlocks> scan_file(const std::string& path, KeyBlockScanner& scanner) {
    auto unclear = [&] {
      KeyBlocks b = scanner.finish();
      b.unclear = true;
      return b;
    };
    struct stat st {};
    UniqueFd fd = open_regular_file(path, st);
    if (!fd) return unclear();
    const WaitContext bound = capture_wait_context();
    std::vector<char> buf(65536);
    for (uint64_t pieces = 0;; ++pieces) {
      if (step_due(pieces, kStopPeriods.tries)) {
        if (auto live = bound.check(); !live) return live.error();
      }
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unclear();
      if (n == 0) break;
      scanner.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    return scanner.finish();
  }
};

// Appends a section, redacting the hunk lines (and function contexts) that
// lie inside a key block of their side; returns the number of redactions.
uint64_t append_redacted(std::string& out, std::string_view text, size_t begin, size_t end, const KeyBlocks& old_kb,
                         const KeyBlocks& new_kb) {
  uint64_t redactions = 0;
  LineReader lines(text, begin, end);
  Line line;
  bool in_hunk = false;
  uint64_t old_line = 0, new_line = 0;
  auto redact = [&](const std::string& prefix) {
    out.append(prefix).append(kKeyMarker).append(line.raw.substr(line.stripped.size()));
    ++redactions;
  };
  while (lines.next(line)) {
    std::string_view s = line.stripped;
    if (is_hunk_header(s)) {
      if (auto h = parse_hunk_header(s)) {
        in_hunk = true;
        old_line = h->old_start;
        new_line = h->new_start;
        std::string context(trim_whitespace(s.substr(h->end)));
        if (old_kb.contexts.count(context) || new_kb.contexts.count(context)) {
          redact(std::string(s.substr(0, h->end)) + " ");
          continue;
        }
      }
      out.append(line.raw);
      continue;
    }
    if (!in_hunk) {
      out.append(line.raw);
      continue;
    }
    // An empty line is a blank context line (git writes it so with
    // diff.suppressBlankEmpty): a line of both sides all the same.
    char kind = s.empty() ? ' ' : s[0];
    bool hidden = false;
    if (kind == ' ') {
      hidden = old_kb.contains(old_line) || new_kb.contains(new_line);
      ++old_line;
      ++new_line;
    } else if (kind == '-') {
      hidden = old_kb.contains(old_line);
      ++old_line;
    } else if (kind == '+') {
      hidden = new_kb.contains(new_line);
      ++new_line;
    }
    if (hidden)
      redact(std::string(1, kind));
    else
      out.append(line.raw);
  }
  return redactions;
}

// ---- Function contexts git cut ----
//
// git cuts the function context of a hunk header at 80 bytes of its line,
// and a credential in that line with it: the part of the shape before the
// cut is a credential all the same (see redact_secrets_of_cut_text).
RedactionReport redact_cut_contexts(std::string& patch) {
  RedactionReport report;
  std::string out;
  size_t copied = 0;
  LineReader lines(patch, 0, patch.size());
  Line line;
  while (lines.next(line)) {
    if (!is_hunk_header(line.stripped)) continue;
    const std::optional<std::string_view> context = cut_hunk_context(line.stripped);
    if (!context) continue;
    std::string redacted(*context);
    const RedactionReport found = redact_secrets_of_cut_text(redacted);
    if (found.count == 0) continue;
    const size_t at = static_cast<size_t>(context->data() - patch.data());
    out.append(patch, copied, at - copied).append(redacted);
    copied = at + context->size();
    merge_redactions(report, found);
  }
  if (copied > 0) {
    out.append(patch, copied, std::string::npos);
    patch = std::move(out);
  }
  return report;
}

// ---- What the patch withheld ----

// The sections left out of the patch, said in lines before its first section
// (where a reader of patches skips text, as `git apply` does), so that a
// patch that left a change out never reads as "nothing changed". Every
// section left out, for any reason, is said here and nowhere else: the files
// the repository's own ignore rules withhold and the lock files are named,
// as the documents name them; the others are counted, as the documents count
// them.
struct WithheldSections {
  enum Reason : uint8_t { OwnRules, QuorvelRules, Secret, KeyLines, Unplaced, Unchecked, LockFile, kReasons };
  struct Said {
    bool named;             // one line per path, else one count line
    std::string_view text;  // after the count, or before the path
  };
  static constexpr std::array<Said, kReasons> kSaid = {{
      {true, "withheld by the repository's ignore rules"},
      {false, "file(s) withheld by .quorvel/ignore rules"},
      {false, "file(s) withheld by the secret-path policy"},
      {false, "file(s) withheld because their private key lines could not be placed"},
      {false, "section(s) withheld because a path they name is not a file of the work tree"},
      {false, "file(s) withheld because the ignore check cannot take a path that long"},
      {true, "withheld as a lock file"},
  }};
  std::array<std::set<std::string>, kReasons> named;  // repository-relative, for the named reasons
  std::array<uint64_t, kReasons> sections{};

  // A section left out for `why`; `paths` are the repository-relative paths
  // of it that give that reason (a named reason names each).
  void add(Reason why, const std::vector<std::string>& paths) {
    ++sections[why];
    if (kSaid[why].named) named[why].insert(paths.begin(), paths.end());
  }

  std::string preamble() const {
    std::string out;
    for (int r = 0; r < kReasons; ++r) {
      if (sections[r] == 0) continue;
      if (!kSaid[r].named) {
        out += "# " + std::to_string(sections[r]) + " " + std::string(kSaid[r].text) + "\n";
        continue;
      }
      for (const std::string& path : named[r]) {
        out.append("# ").append(kSaid[r].text).append(": ");
        append_git_quoted_path(out, path);
        out += '\n';
      }
    }
    return out;
  }
};

}  // namespace

bool for_each_diff_section(std::string_view text, std::string_view root, RunState* run,
                           const std::function<void(const DiffSection&)>& visit) {
  LineReader lines(text, 0, text.size());
  Line line;
  size_t at = 0;
  // The run is polled every so many lines, and every so many sections (each
  // resolves its paths): a diff of a million files is hundreds of MB of
  // lines to split.
  constexpr size_t kLinesPerPoll = kStopPeriods.cheap_lines;
  constexpr size_t kSectionsPerPoll = kStopPeriods.fragments;
  const ResolvedRoot resolved(root);
  size_t read = 0, visited = 0;
  std::optional<size_t> open;  // the begin of the section being read
  auto close = [&](size_t end) {
    if (run && step_due(visited++, kSectionsPerPoll) && run_stop_requested(*run)) return false;
    DiffSection s{*open, end, section_paths(text, *open, end, resolved)};
    visit(s);
    return true;
  };
  while (lines.next(line)) {
    if (run && step_due(++read, kLinesPerPoll) && run_stop_requested(*run)) return false;
    if (is_section_header(line.stripped)) {
      if (open && !close(at)) return false;
      open = at;
    }
    at = lines.offset();
  }
  return !open || close(text.size());
}

std::vector<DiffSection> diff_sections(std::string_view text, std::string_view root, RunState* run) {
  std::vector<DiffSection> sections;
  if (!for_each_diff_section(text, root, run, [&](const DiffSection& s) { sections.push_back(s); })) return {};
  return sections;
}

Result<RawDiffText> disclosable_patch(std::string diff_text, std::string_view root, bool new_side_in_work_tree) {
  const std::string_view text = diff_text;
  std::vector<DiffSection> sections = diff_sections(text, root);
  RawDiffText out;
  if (sections.empty()) return out;
  // Every path of every section, the old sides included, goes to the
  // ignore check.
  std::vector<std::string> relative;
  {
    // In an arena: a patch of a million files frees a few large blocks, not
    // a node and a path per file.
    Arena arena;
    auto& asked = arena_table<std::pmr::set<std::string_view>>(arena);
    for (const DiffSection& s : sections) {
      std::vector<const std::string*> all;
      if (s.paths.path) all.push_back(&*s.paths.path);
      for (const std::string& side : s.paths.sides) all.push_back(&side);
      for (const std::string* p : all)
        if (auto rest = relative_form(root, *p); rest && !asked.count(*rest)) {
          asked.insert(keep_text(arena, *rest));
          relative.push_back(std::move(*rest));
        }
    }
  }
  std::map<std::string, bool> ignored;  // true: by the repository's own rules
  if (!relative.empty()) {
    // A check that cannot be made is an error: an empty patch would read as
    // "nothing changed".
    auto checked = check_ignored_paths(root, relative, true);
    if (!checked) return checked.error().with_context("cannot check which changed paths are ignored");
    ignored = std::move(*checked);
  }
  relative = {};
  WithheldSections said;
  // Why a path's section is left out, if it is.
  auto reason = [&](const std::string& path) -> std::optional<WithheldSections::Reason> {
    std::optional<std::string> rest = relative_form(root, path);
    if (!rest || inside_git_dir(*rest)) return WithheldSections::Unplaced;
    if (auto it = ignored.find(*rest); it != ignored.end()) {
      if (it->second) return WithheldSections::OwnRules;
      return is_checkable_path(*rest) ? WithheldSections::QuorvelRules : WithheldSections::Unchecked;
    }
    if (is_secret_rel_path(path)) return WithheldSections::Secret;
    if (is_lockfile(path)) return WithheldSections::LockFile;
    return std::nullopt;
  };
  auto withheld = [&](const std::string& path) { return reason(path).has_value(); };
  // The first reason (in the order of `Reason`) any path of a section gives,
  // with the paths that give it, as the patch's preamble says it.
  auto say_withheld = [&](const DiffSection& s) {
    std::optional<WithheldSections::Reason> why;
    if (!s.paths.path || s.paths.unplaced_side) why = WithheldSections::Unplaced;
    std::vector<const std::string*> all;
    if (s.paths.path) all.push_back(&*s.paths.path);
    for (const std::string& side : s.paths.sides) all.push_back(&side);
    std::vector<std::string> giving;
    for (const std::string* p : all) {
      const std::optional<WithheldSections::Reason> r = reason(*p);
      if (!r || (why && *r > *why)) continue;
      if (!why || *r < *why) giving.clear();
      why = r;
      if (std::optional<std::string> rest = relative_form(root, *p)) giving.push_back(std::move(*rest));
    }
    if (why) said.add(*why, giving);
  };

  SideScanner sides{root, new_side_in_work_tree, std::nullopt};
  std::string patch;
  // While every section so far is kept as it stands, the patch is the diff
  // text itself up to here, and is not copied.
  bool verbatim = sections.front().begin == 0;
  RedactionReport keys;
  for (const DiffSection& s : sections) {
    bool kept = s.paths.path && !s.paths.unplaced_side && !withheld(*s.paths.path) &&
                std::none_of(s.paths.sides.begin(), s.paths.sides.end(), withheld);
    if (!kept) say_withheld(s);
    KeyBlocks old_kb, new_kb;
    if (kept && s.paths.has_hunks) {
      const std::set<std::string> contexts = hunk_contexts(text, s.begin, s.end);
      auto old_scan = sides.scan(s.paths.old_side, false, *s.paths.path, contexts);
      if (!old_scan) return old_scan.error();
      auto new_scan = sides.scan(s.paths.new_side, true, *s.paths.path, contexts);
      if (!new_scan) return new_scan.error();
      old_kb = std::move(*old_scan);
      new_kb = std::move(*new_scan);
      // A side that cannot be cleared of key lines withholds the section.
      if (old_kb.unclear || new_kb.unclear) {
        kept = false;
        said.add(WithheldSections::KeyLines, {});
      }
    }
    const bool as_it_stands = kept && old_kb.lines.empty() && new_kb.lines.empty();
    if (verbatim && as_it_stands) continue;
    if (verbatim) {
      patch.append(text, 0, s.begin);
      verbatim = false;
    }
    if (!kept) continue;
    if (as_it_stands) {
      patch.append(text, s.begin, s.end - s.begin);
      continue;
    }
    uint64_t n = append_redacted(patch, text, s.begin, s.end, old_kb, new_kb);
    if (n) merge_redactions(keys, RedactionReport{{"private_key"}, n});
  }
  if (verbatim) patch = std::move(diff_text);
  diff_text = std::string();
  if (!patch.empty() && patch.back() != '\n') patch.push_back('\n');
  const RedactionReport cut = redact_cut_contexts(patch);
  out.text = said.preamble();
  if (out.text.empty())
    out.text = std::move(patch);
  else
    out.text += patch;
  out.report = std::move(keys);
  merge_redactions(out.report, cut);
  merge_redactions(out.report, redact_secrets_if_any(out.text));
  return out;
}

Result<RawDiffText> raw_diff_text(std::string_view root_dir, std::optional<std::string_view> diff_range,
                                  const std::vector<std::string>& paths, uint64_t timeout_secs) {
  GitCallScope call(timeout_secs);
  auto repo = open_repository(root_dir, paths);
  if (!repo) return repo.error();
  auto resolved = resolve_range(repo->root, diff_range);
  if (!resolved) return resolved.error();
  std::optional<std::string_view> spec;
  if (resolved->spec) spec = *resolved->spec;
  auto diff = unified_diff_text(repo->root, spec, repo->git_pathspecs);
  if (!diff) return diff.error();
  // A single revision (or none: the index) is compared with the work tree.
  const bool new_side_in_work_tree = !spec || !split_diff_range(*spec);
  return disclosable_patch(std::move(*diff), repo->root, new_side_in_work_tree);
}

}  // namespace quorvel
