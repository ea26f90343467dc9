#include "git/diff.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "git/binary_content.h"
#include "git/cat_file.h"
#include "git/checks.h"
#include "git/diff_internal.h"
#include "git/diff_paths.h"
#include "git/git_error.h"
#include "git/git_text.h"
#include "git/range.h"
#include "git/runner.h"
#include "git/work_tree_file.h"
#include "resource/run_state.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

const LazyRegex kRangeSyntax(
    R"(^[a-zA-Z0-9_.^~/@{}#+%,=][a-zA-Z0-9_.^~/@{}#+%,=\-]*(\.\.\.?([a-zA-Z0-9_.^~/@{}#+%,=][a-zA-Z0-9_.^~/@{}#+%,=\-]*)?)?$)");
const LazyRegex kHunkHeader(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");
constexpr size_t kSectionsPerPoll = 256;

// The last two keep submodules from running their own configuration: a
// dirty check would run `git status` inside each submodule with the
// submodule's filter drivers, and an inline submodule diff would run there
// too.
const char* const kFixedDiffOptions[] = {"--no-textconv",           "--no-ext-diff",          "--no-color",
                                         "--src-prefix=a/",         "--dst-prefix=b/",        "--inter-hunk-context=0",
                                         "--ignore-submodules=dirty", "--submodule=short"};

Result<std::string> run_diff(std::string_view dir, const std::vector<std::string>& extra,
                             std::optional<std::string_view> range, const std::vector<std::string>& pathspecs) {
  auto args = diff_command_args(extra, range, pathspecs);
  if (!args) return args.error();
  return run_git(dir, *args);
}

// ---- Binary by content ----
// git calls a file binary, and prints no hunks for it, when the repository's
// attributes or configuration say so (`-diff`, `binary`, a driver with
// `binary` set), whatever the file holds; a change could hide its lines that
// way. A patch is therefore read as git gives it, and each section that git
// calls binary is checked by content: one that is text on both sides is
// taken from a second run with --text, so the module sees every changed line
// of a text file, and a file binary by content reads as it always did.

// A larger blob is read by a child that stops after the bytes the test
// reads, rather than streamed whole through the shared batch child.
constexpr uint64_t kStreamedBlobBytes = uint64_t{1} << 20;
// The largest old side binary by content that a patch prints (as removed
// lines) so that the text the change made of it is seen; a larger one leaves
// the file binary.
constexpr uint64_t kMaxPrintedBinarySideBytes = uint64_t{8} << 20;
// The most bytes of exclusions the second run passes; past it, the run
// shows every file as text.
constexpr size_t kMaxExclusionBytes = 65536;

bool is_all_zero(std::string_view id) { return id.find_first_not_of('0') == std::string_view::npos; }

// One file section of a patch, as the check reads its header.
struct PatchSection {
  size_t begin = 0, end = 0;
  std::string_view first_line;  // its "diff --git" line
  bool binary = false;          // git printed "Binary files ... differ" for it
  std::string old_id, new_id;   // of the "index" line; empty or zeros for an absent side
  std::string old_mode, new_mode;
  std::string old_rel, new_rel;  // repository-relative paths; empty when unknown
};

// The sections of a patch; the paths only from "rename" lines (see
// name_sides). With `binary_only`, only the sections git printed as binary
// are kept, each other one let go as the next begins: a patch of a million
// files has as many sections, some 240 MB of them.
std::vector<PatchSection> patch_sections(std::string_view text, bool binary_only = false) {
  std::vector<PatchSection> sections;
  auto let_go_text_section = [&] {
    if (binary_only && !sections.empty() && !sections.back().binary) sections.pop_back();
  };
  bool in_header = false;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    const size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, stop - pos);
    const size_t at = pos;
    pos = stop;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("diff --git ")) {
      if (!sections.empty()) sections.back().end = at;
      let_go_text_section();
      PatchSection& s = sections.emplace_back();
      s.begin = at;
      s.end = text.size();
      s.first_line = line;
      in_header = true;
      continue;
    }
    if (!in_header) continue;
    PatchSection& s = sections.back();
    if (line.starts_with("@@")) {
      in_header = false;
    } else if (line.starts_with("Binary files ") && line.ends_with(" differ")) {
      s.binary = true;
    } else if (line.starts_with("index ")) {
      std::string_view rest = line.substr(6);
      size_t dots = rest.find("..");
      if (dots == std::string_view::npos) continue;
      size_t space = rest.find(' ', dots);
      s.old_id = std::string(rest.substr(0, dots));
      s.new_id = std::string(rest.substr(dots + 2, space == std::string_view::npos ? space : space - dots - 2));
      if (space != std::string_view::npos && s.old_mode.empty() && s.new_mode.empty())
        s.old_mode = s.new_mode = std::string(trim_whitespace(rest.substr(space + 1)));
    } else if (line.starts_with("rename from ")) {
      s.old_rel = unquote_git_path(line.substr(12));
    } else if (line.starts_with("rename to ")) {
      s.new_rel = unquote_git_path(line.substr(10));
    } else {
      for (auto [prefix, mode] : {std::pair<std::string_view, std::string*>{"new file mode ", &s.new_mode},
                                  {"new mode ", &s.new_mode},
                                  {"deleted file mode ", &s.old_mode},
                                  {"old mode ", &s.old_mode}}) {
        if (line.starts_with(prefix)) *mode = std::string(trim_whitespace(line.substr(prefix.size())));
      }
    }
  }
  let_go_text_section();
  return sections;
}

// The paths of a section that no "rename" line gave: the one path its
// "diff --git" line names twice.
void name_sides(PatchSection& s, const ResolvedRoot& root) {
  if (!s.old_rel.empty() && !s.new_rel.empty()) return;
  std::optional<std::string> both = diff_git_line_path(s.first_line, root);
  if (!both) return;
  std::string rel = relative_to_root(root.root(), *both);
  if (s.old_rel.empty()) s.old_rel = rel;
  if (s.new_rel.empty()) s.new_rel = std::move(rel);
}

// Reads the first bytes of each side of a section: from the object store,
// or from the work tree for a diff whose new side is the work tree (the
// id there names content git hashed but never stored).
class ContentCheck {
 public:
  ContentCheck(std::string_view root, bool new_side_in_work_tree)
      : root_(root), new_side_in_work_tree_(new_side_in_work_tree) {}

  // The stored sides the check will read, given together so that their
  // sizes come from one child.
  Result<void> learn_sizes(const std::vector<const PatchSection*>& sections) {
    std::vector<std::string_view> ids;
    for (const PatchSection* s : sections) {
      if (stored(s->old_id, s->old_mode, false)) ids.push_back(s->old_id);
      if (stored(s->new_id, s->new_mode, true)) ids.push_back(s->new_id);
    }
    auto sizes = object_sizes(root_, ids);
    if (!sizes) return sizes.error();
    for (size_t i = 0; i < ids.size(); ++i)
      if ((*sizes)[i]) sizes_[std::string(ids[i])] = *(*sizes)[i];
    return ok_result();
  }

  // For each section: true when either side is binary by content, false
  // when both are text, none when a side cannot be read (git's own word then
  // stands).
  // With `new_side_decides`, a section whose old side alone is binary counts
  // as text (see run_patch).
  Result<std::vector<std::optional<bool>>> binary(const std::vector<const PatchSection*>& sections,
                                                  bool new_side_decides) {
    std::vector<std::optional<bool>> old_sides, new_sides;
    std::vector<std::string> work_tree_nul;  // work-tree sides whose bytes hold a NUL
    for (const PatchSection* s : sections) {
      auto old_side = side_binary(s->old_id, s->old_mode, s->old_rel, false);
      if (!old_side) return old_side.error();
      auto new_side = side_binary(s->new_id, s->new_mode, s->new_rel, true);
      if (!new_side) return new_side.error();
      old_sides.push_back(*old_side);
      new_sides.push_back(*new_side);
      if (new_side->value_or(false) && !stored(s->new_id, s->new_mode, true)) work_tree_nul.push_back(s->new_rel);
    }
    // git reads a file with a working-tree encoding (UTF-16, say) as UTF-8:
    // its NULs on disk are no part of the content git compares, unless git
    // cannot convert it and takes its bytes as they are.
    std::set<std::string> reencoded;
    if (!work_tree_nul.empty()) {
      auto found = text_once_converted(work_tree_nul);
      if (!found) return found.error();
      reencoded = std::move(*found);
    }
    std::vector<std::optional<bool>> out;
    for (size_t i = 0; i < sections.size(); ++i) {
      std::optional<bool> old_side = old_sides[i], new_side = new_sides[i];
      if (new_side && *new_side && reencoded.count(sections[i]->new_rel) &&
          !stored(sections[i]->new_id, sections[i]->new_mode, true))
        new_side = false;
      // A file that turns from binary to text shows its new lines: the old
      // side's bytes read as removed lines, when it is small enough to print.
      if (new_side_decides && old_side && *old_side && new_side && !*new_side && printable_old_side(*sections[i]))
        old_side = false;
      if ((old_side && *old_side) || (new_side && *new_side))
        out.emplace_back(true);
      else if (!old_side || !new_side)
        out.emplace_back();
      else
        out.emplace_back(false);
    }
    return out;
  }

 private:
  // The paths among `rels` that have a working-tree encoding and are text
  // once git has converted them; a file git cannot convert (or that cannot
  // be read whole) keeps its bytes, as git keeps them.
  Result<std::set<std::string>> text_once_converted(const std::vector<std::string>& rels) const {
    auto encodings = work_tree_encodings(root_, rels);
    if (!encodings) return encodings.error();
    std::set<std::string> found;
    for (const auto& [rel, encoding] : *encodings) {
      auto path = resolve_inside_root(root_, rel);
      if (!path) continue;
      FileRead file = read_regular_file(*path, kBigFileBytes);
      if (file.status != FileRead::Status::Ok) continue;
      std::optional<std::string> text = converted_from_work_tree_encoding(encoding, file.bytes);
      if (text && !binary_head(*text)) found.insert(rel);
    }
    return found;
  }

  // A stored old side no larger than a binary side the patch prints.
  bool printable_old_side(const PatchSection& s) const {
    if (!stored(s.old_id, s.old_mode, false)) return false;
    auto size = sizes_.find(s.old_id);
    return size != sizes_.end() && size->second <= kMaxPrintedBinarySideBytes;
  }

  // An absent side, a link or a submodule holds no file content.
  static bool holds_content(const std::string& id, const std::string& mode) {
    return !id.empty() && !is_all_zero(id) && (mode.empty() || mode.starts_with("100"));
  }
  bool stored(const std::string& id, const std::string& mode, bool is_new) const {
    return holds_content(id, mode) && !(is_new && new_side_in_work_tree_);
  }

  Result<std::optional<bool>> side_binary(const std::string& id, const std::string& mode, const std::string& rel,
                                          bool is_new) {
    if (!holds_content(id, mode)) return std::optional<bool>(false);
    if (!stored(id, mode, is_new)) return work_tree_file_is_binary(root_, rel);
    auto size = sizes_.find(id);
    if (size == sizes_.end() || !is_hex_text(id)) return std::optional<bool>();
    if (size->second > kBigFileBytes) return std::optional<bool>(true);
    std::string head;
    if (size->second > kStreamedBlobBytes) {
      // A child of its own, stopped once it has given the bytes the test reads.
      GitCommand cmd = git_command(root_);
      cmd.add_args({"cat-file", "blob", "--end-of-options", id});
      cmd.stdout_cap = kBinaryProbeBytes;
      auto out = run_git_output(cmd, StartFailure::Io);
      if (!out) return ends_the_call(out.error()) ? Result<std::optional<bool>>(out.error()) : std::optional<bool>();
      if (!out->stdout_over_cap && !out->success()) return std::optional<bool>();
      head = std::move(out->stdout_data);
    } else {
      if (!session_) session_.emplace(root_);
      auto scanned = session_->scan_object(id, [&](std::string_view piece) {
        if (head.size() < kBinaryProbeBytes) head.append(piece.substr(0, kBinaryProbeBytes - head.size()));
      });
      if (!scanned)
        return ends_the_call(scanned.error()) ? Result<std::optional<bool>>(scanned.error()) : std::optional<bool>();
    }
    return std::optional<bool>(binary_head(head));
  }

  std::string root_;
  bool new_side_in_work_tree_;
  std::map<std::string, uint64_t> sizes_;
  std::optional<CatFileSession> session_;
};

// A patch (`extra` holds its --unified option) in which every file that git
// calls binary but that is text by content shows its hunks. The patch that
// the analysis reads (`for_analysis`) also shows the lines of a file that
// turns from binary to text, its old side's bytes as removed lines: the text
// the change made is what a review reads, while a patch for people and tools
// stays git's own, "Binary files ... differ".
Result<std::string> run_patch(std::string_view dir, const std::vector<std::string>& extra,
                              std::optional<std::string_view> range, const std::vector<std::string>& pathspecs,
                              bool for_analysis) {
  auto text = run_diff(dir, extra, range, pathspecs);
  if (!text) return text;
  std::vector<PatchSection> sections = patch_sections(*text, true);
  std::vector<const PatchSection*> called_binary;
  const ResolvedRoot root(dir);
  for (PatchSection& s : sections) {
    if (!s.binary) continue;
    name_sides(s, root);
    called_binary.push_back(&s);
  }
  if (called_binary.empty()) return text;

  // A single revision (or none: the index) is compared with the work tree.
  ContentCheck check(dir, !range || !split_diff_range(*range));
  if (auto learned = check.learn_sizes(called_binary); !learned) return learned.error();
  auto binary = check.binary(called_binary, for_analysis);
  if (!binary) return binary.error();
  std::vector<const PatchSection*> as_text;
  std::vector<std::string> exclusions;
  size_t exclusion_bytes = 0;
  for (size_t i = 0; i < called_binary.size(); ++i) {
    const PatchSection& s = *called_binary[i];
    if ((*binary)[i] && !*(*binary)[i]) {
      as_text.push_back(&s);
      continue;
    }
    // Binary by content (or unreadable): kept as git printed it, and left
    // out of the second run, so a large binary file never shows as text.
    for (const std::string* rel : {&s.old_rel, &s.new_rel}) {
      if (rel->empty()) continue;
      exclusions.push_back(":(exclude,literal)" + *rel);
      exclusion_bytes += exclusions.back().size();
    }
  }
  if (as_text.empty()) return text;
  if (exclusion_bytes > kMaxExclusionBytes) exclusions.clear();

  std::vector<std::string> text_extra = extra;
  text_extra.emplace_back("--text");
  auto args = diff_command_args(text_extra, range, pathspecs);
  if (!args) return args.error();
  if (!exclusions.empty()) {
    if (pathspecs.empty()) args->emplace_back("--");
    args->insert(args->end(), exclusions.begin(), exclusions.end());
  }
  GitCommand cmd = git_command(dir);
  if (!exclusions.empty()) drop_pathspec_switches(cmd);
  cmd.add_args(*args);
  auto shown = run_git_command(cmd, StartFailure::NotInstalledMessage);
  if (!shown) return shown.error();
  std::map<std::string_view, std::string_view> text_sections;
  const std::string_view shown_text = *shown;
  for (const PatchSection& s : patch_sections(shown_text))
    text_sections.emplace(s.first_line, shown_text.substr(s.begin, s.end - s.begin));

  std::string out;
  out.reserve(text->size() + shown->size());
  size_t copied = 0;
  for (const PatchSection* s : as_text) {
    auto found = text_sections.find(s->first_line);
    if (found == text_sections.end()) continue;
    out.append(*text, copied, s->begin - copied);
    out.append(found->second);
    copied = s->end;
  }
  out.append(*text, copied, std::string::npos);
  return out;
}

// A listed field joined onto the root, or none when it is absolute or climbs
// above the root.
std::optional<std::string> listed_path(std::string_view root, const std::string& field) {
  if (field.empty() || field.front() == '/' || !stays_below_start(field)) return std::nullopt;
  return join_root(root, field);
}

}  // namespace

Result<void> validate_range_syntax(std::string_view range) {
  auto reject = [&] { return Result<void>(GitError::invalid_range(std::string(range)).to_error()); };
  std::string_view r = trim_whitespace(range);
  if (r.empty() || r.front() == '.' || r.front() == '/' || !kRangeSyntax->is_match(r)) return reject();
  size_t three = r.find("...");
  size_t sep = three != std::string_view::npos ? three : r.find("..");
  size_t sep_len = three != std::string_view::npos ? 3 : 2;
  std::string_view pieces[2] = {r, {}};
  if (sep != std::string_view::npos) pieces[0] = r.substr(0, sep), pieces[1] = r.substr(sep + sep_len);
  for (std::string_view piece : pieces)
    if (!piece.empty() && !validate_revision(piece)) return reject();
  return ok_result();
}

Result<std::vector<std::string>> diff_command_args(const std::vector<std::string>& extra,
                                                   std::optional<std::string_view> range,
                                                   const std::vector<std::string>& pathspecs) {
  std::vector<std::string> args{"diff"};
  for (const char* opt : kFixedDiffOptions) args.emplace_back(opt);
  args.insert(args.end(), extra.begin(), extra.end());
  if (range) {
    if (auto ok = validate_range_syntax(*range); !ok) return ok.error();
    // The range can never read as an option, whatever the checks above allow.
    args.emplace_back("--end-of-options");
    args.emplace_back(*range);
  }
  if (!pathspecs.empty()) {
    if (auto ok = validate_pathspecs(pathspecs); !ok) return ok.error();
    args.emplace_back("--");
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  }
  return args;
}

Result<std::string> unified_diff_text(std::string_view dir, std::optional<std::string_view> range,
                                      const std::vector<std::string>& pathspecs) {
  return run_patch(dir, {"--unified=3"}, range, pathspecs, false);
}

Result<std::string> analysed_unified_diff_text(std::string_view dir, std::optional<std::string_view> range,
                                               const std::vector<std::string>& pathspecs) {
  return run_patch(dir, {"--unified=3"}, range, pathspecs, true);
}

std::vector<DiffHunk> parse_changed_line_hunks(std::string_view diff_text, std::string_view root) {
  std::vector<DiffHunk> hunks;
  const ResolvedRoot resolved(root);
  std::optional<std::string> old_path, new_path;
  SharedStr current;  // shared by the hunks of one file
  // File headers come only before a file's first hunk: a removed line that
  // reads "-- a/x" shows as "--- a/x" in a hunk body and must not be taken
  // for a header.
  bool in_header = true;
  // The thread's run is looked at before every 256th file (resolving every
  // path of a diff of 100,000 files takes the better part of a second): a
  // stopped run keeps the hunks of the files read so far, and every later
  // stage stops with it.
  const RunPtr run = current_run();
  size_t sections = 0;
  size_t at = 0;
  while (const std::optional<std::string_view> next = next_line(diff_text, at)) {
    const std::string_view line = *next;
    if (line.starts_with("diff --git ")) {
      if (run && ++sections % kSectionsPerPoll == 0 && run_stop_requested(*run)) break;
      old_path.reset();
      new_path.reset();
      current.reset();
      in_header = true;
      continue;
    }
    if (in_header) {
      DiffHeaderPath header = parse_diff_file_header(line, resolved);
      if (!header.side.empty()) {
        (header.side == "old" ? old_path : new_path) = std::move(header.path);
        current.reset();
        continue;
      }
    }
    if (!kHunkHeader->is_match(line)) continue;
    in_header = false;
    if (!old_path && !new_path) continue;
    auto h = parse_hunk_header(line);
    if (!h) continue;
    if (!current) current = make_shared_str(new_path ? *new_path : *old_path);
    hunks.push_back(DiffHunk{current, h->new_start, h->new_count, h->old_start, h->old_count});
  }
  return hunks;
}

std::optional<HunkHeader> parse_hunk_header(std::string_view line) {
  auto m = kHunkHeader->find(line);
  if (!m) return std::nullopt;
  auto old_start = parse_line_number(m->group(line, 1));
  auto old_count = m->has(2) ? parse_line_number(m->group(line, 2)) : std::optional<uint32_t>(1);
  auto new_start = parse_line_number(m->group(line, 3));
  auto new_count = m->has(4) ? parse_line_number(m->group(line, 4)) : std::optional<uint32_t>(1);
  if (!old_start || !old_count || !new_start || !new_count) return std::nullopt;
  return HunkHeader{*old_start, *old_count, *new_start, *new_count, m->end()};
}

std::optional<std::string_view> cut_hunk_context(std::string_view line) {
  // The size of xdiff's buffer for the function line.
  constexpr size_t kFunctionLineBytes = 80;
  auto h = parse_hunk_header(line);
  if (!h || h->end >= line.size() || line[h->end] != ' ') return std::nullopt;
  const std::string_view context = line.substr(h->end + 1);
  if (context.size() != kFunctionLineBytes) return std::nullopt;
  return context;
}

Result<std::vector<DiffHunk>> changed_line_hunks(std::string_view dir, std::optional<std::string_view> range,
                                                 const std::vector<std::string>& pathspecs) {
  auto text = run_patch(dir, {"--unified=0", "-M"}, range, pathspecs, true);
  if (!text) return text.error();
  return parse_changed_line_hunks(*text, dir);
}

std::vector<std::string> split_nul_fields(std::string_view output) {
  std::vector<std::string> fields;
  for (std::string_view field : split_every(output, '\0'))
    if (!field.empty()) fields.emplace_back(field);
  return fields;
}

Result<std::vector<std::string>> run_git_nul_list(std::string_view dir, const std::vector<std::string>& args) {
  auto out = run_git_bytes(dir, args);
  if (!out) return out.error();
  return split_nul_fields(*out);
}

std::vector<RenamePair> parse_rename_records(std::string_view nul_output) {
  const std::vector<std::string_view> fields = split_every(nul_output, '\0');
  std::vector<RenamePair> pairs;
  size_t i = 0;
  while (i < fields.size()) {
    if (fields[i].starts_with('R')) {
      if (i + 2 < fields.size() && !fields[i + 1].empty() && !fields[i + 2].empty())
        pairs.push_back(RenamePair{std::string(fields[i + 1]), std::string(fields[i + 2])});
      i += 3;
    } else {
      ++i;
    }
  }
  return pairs;
}

Result<std::vector<RenamePair>> git_renames(std::string_view dir, std::optional<std::string_view> range,
                                            const std::vector<std::string>& pathspecs) {
  auto args = diff_command_args({"--diff-filter=R", "--name-status", "-M", "-z"}, range, pathspecs);
  if (!args) return args.error();
  auto out = run_git_bytes(dir, *args);
  if (!out) return out.error();
  return parse_rename_records(*out);
}

Result<std::vector<RenamePair>> renamed_path_pairs(std::string_view dir, std::optional<std::string_view> range,
                                                   const std::vector<std::string>& pathspecs) {
  return git_renames(dir, range, pathspecs);
}

Result<std::set<std::string>> rename_source_paths(std::string_view dir, std::optional<std::string_view> range,
                                                  const std::vector<std::string>& pathspecs) {
  auto pairs = git_renames(dir, range, pathspecs);
  if (!pairs) return pairs.error();
  std::set<std::string> sources;
  for (const RenamePair& pair : *pairs) {
    std::string joined = join_root(dir, pair.old_path);
    std::error_code ec;
    auto canonical = std::filesystem::canonical(std::filesystem::path(joined), ec);
    sources.insert(ec ? joined : canonical.string());
  }
  return sources;
}

Result<std::vector<std::string>> changed_paths(std::string_view dir, std::optional<std::string_view> range,
                                               const std::vector<std::string>& pathspecs) {
  auto fields = list_changed_names(dir, range, pathspecs);
  if (!fields) return fields.error();
  std::vector<std::string> paths;
  for (const std::string& field : *fields)
    if (auto p = listed_path(dir, field)) paths.push_back(std::move(*p));
  return paths;
}

Result<std::vector<std::string>> list_changed_names(std::string_view dir, std::optional<std::string_view> range,
                                                    const std::vector<std::string>& pathspecs) {
  auto args = diff_command_args({"--name-only", "-M", "-z"}, range, pathspecs);
  if (!args) return args.error();
  return run_git_nul_list(dir, *args);
}

Result<std::set<std::string>> deleted_path_set(std::string_view dir, std::optional<std::string_view> range,
                                               const std::vector<std::string>& pathspecs) {
  auto args = diff_command_args({"--diff-filter=D", "--name-only", "-M", "-z"}, range, pathspecs);
  if (!args) return args.error();
  auto fields = run_git_nul_list(dir, *args);
  if (!fields) return fields.error();
  std::set<std::string> paths;
  for (const std::string& field : *fields)
    if (auto p = listed_path(dir, field)) paths.insert(std::move(*p));
  return paths;
}

std::optional<std::string_view> lineless_message(std::string_view word) {
  for (const LinelessReason& r : {kLinelessBinary, kLinelessModeChange, kLinelessSubmodule, kLinelessEmptyFile})
    if (r.word == word) return r.message;
  return std::nullopt;
}

std::string commit_message(std::string_view dir, std::string_view revision) {
  if (!validate_revision(revision)) return {};
  auto out = run_git(dir, {"log", "-1", "--no-show-signature", "--format=%s%n%b", "--end-of-options",
                          std::string(revision)});
  if (!out) return {};
  return std::string(trim_whitespace(*out));
}

}  // namespace quorvel
