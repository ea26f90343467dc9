#include "git/diff.h"

#include <filesystem>
#include <system_error>

#include "git/checks.h"
#include "git/diff_internal.h"
#include "git/diff_paths.h"
#include "git/git_error.h"
#include "git/git_text.h"
#include "git/runner.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/regex.h"
#include "util/text.h"

namespace quorvel {

namespace {

const LazyRegex kRangeSyntax(
    R"(^[a-zA-Z0-9_.^~/@{}#+%,=][a-zA-Z0-9_.^~/@{}#+%,=\-]*(\.\.\.?([a-zA-Z0-9_.^~/@{}#+%,=][a-zA-Z0-9_.^~/@{}#+%,=\-]*)?)?$)");
const LazyRegex kHunkHeader(R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)");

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
  return run_diff(dir, {"--unified=3"}, range, pathspecs);
}

std::vector<DiffHunk> parse_changed_line_hunks(std::string_view diff_text, std::string_view root) {
  std::vector<DiffHunk> hunks;
  std::optional<std::string> old_path, new_path;
  SharedStr current;  // shared by the hunks of one file
  // File headers come only before a file's first hunk: a removed line that
  // reads "-- a/x" shows as "--- a/x" in a hunk body and must not be taken
  // for a header.
  bool in_header = true;
  for (std::string_view line : split_lines(diff_text)) {
    if (line.starts_with("diff --git ")) {
      old_path.reset();
      new_path.reset();
      current.reset();
      in_header = true;
      continue;
    }
    if (in_header) {
      DiffHeaderPath header = parse_diff_file_header(line, root);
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
    if (!current) current = make_shared_str(utf8_lossy(new_path ? *new_path : *old_path));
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

Result<std::vector<DiffHunk>> changed_line_hunks(std::string_view dir, std::optional<std::string_view> range,
                                                 const std::vector<std::string>& pathspecs) {
  auto text = run_diff(dir, {"--unified=0", "-M"}, range, pathspecs);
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
  auto out = run_git(dir, args);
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
  auto out = run_diff(dir, {"--diff-filter=R", "--name-status", "-M", "-z"}, range, pathspecs);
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

std::string commit_message(std::string_view dir, std::string_view revision) {
  if (!validate_revision(revision)) return {};
  auto out = run_git(dir, {"log", "-1", "--no-show-signature", "--format=%s%n%b", "--end-of-options",
                          std::string(revision)});
  if (!out) return {};
  return std::string(trim_whitespace(*out));
}

}  // namespace quorvel
