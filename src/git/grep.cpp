#include "git/grep.h"

#include <algorithm>
#include <map>

#include "git/binary_content.h"
#include "git/cat_file.h"
#include "git/checks.h"
#include "git/git_text.h"
#include "git/grep_internal.h"
#include "git/runner.h"
#include "git/withheld.h"
#include "types/fragment_id.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

// Output options that the user's configuration could otherwise change
// (colour codes, column numbers, paths relative to the top level instead of
// the searched directory) and that the parsers below rely on.
const std::vector<std::string>& output_options() {
  static const Immortal<std::vector<std::string>> options{
      std::vector<std::string>{"--no-color", "--no-column", "--no-full-name"}};
  return *options;
}

std::vector<std::string> sorted_unique(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

bool contains_sorted(const std::vector<std::string>& sorted, const std::string& s) {
  return std::binary_search(sorted.begin(), sorted.end(), s);
}

Result<void> validate_magic_pathspecs(const std::vector<std::string>& specs) {
  for (const std::string& s : specs) {
    bool control = std::any_of(s.begin(), s.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u < 0x20 || u == 0x7F;
    });
    if (!s.starts_with(":(") || control) return GitError::invalid_path(s).to_error();
  }
  return ok_result();
}

// `git grep -I` passes over every file git calls binary, and a repository's
// attributes or diff drivers make git call any file binary: a search asked
// to skip binary files therefore runs without -I, and each file git calls
// binary is judged by its content instead (see git/binary_content.h).
constexpr std::string_view kSkipBinary = "-I";

// The options without -I; true when it was there.
bool take_skip_binary(std::vector<std::string>& options) {
  return std::erase(options, std::string(kSkipBinary)) > 0;
}

// One "Binary file NAME matches" line of a search at `pos` (git writes it
// for a file it calls binary, with no NUL): the name without the revision
// prefix and the offset after the line; none for any other record.
std::optional<std::pair<std::string, size_t>> binary_record(std::string_view output, size_t pos,
                                                            std::string_view prefix) {
  constexpr std::string_view kLead = "Binary file ", kTail = " matches";
  std::string_view rest = output.substr(pos);
  if (!rest.starts_with(kLead)) return std::nullopt;
  const size_t nul = rest.find('\0');
  size_t tail = rest.find(std::string(kTail) + "\n");
  if (tail == std::string_view::npos && rest.ends_with(kTail)) tail = rest.size() - kTail.size();
  if (tail == std::string_view::npos || (nul != std::string_view::npos && nul < tail)) return std::nullopt;
  std::string_view name = rest.substr(kLead.size(), tail - kLead.size());
  if (!prefix.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
  return std::pair<std::string, size_t>(std::string(name), pos + std::min(rest.size(), tail + kTail.size() + 1));
}

// The offset after the match record at `pos` ("path NUL line NUL text LF").
size_t after_record(std::string_view output, size_t pos) {
  size_t path_end = output.find('\0', pos);
  size_t number_end = path_end == std::string_view::npos ? path_end : output.find('\0', path_end + 1);
  size_t text_end = number_end == std::string_view::npos ? output.find('\n', pos) : output.find('\n', number_end + 1);
  return text_end == std::string_view::npos ? output.size() : text_end + 1;
}

// For each path, whether it is binary by content: in the work tree, or in
// the revision's tree (each blob streamed, only its first bytes kept). A
// file that cannot be read keeps git's word. Fails only when the call is
// cancelled or out of time.
Result<std::vector<bool>> binary_by_content(std::string_view root, std::optional<std::string_view> revision,
                                            const std::vector<std::string>& paths, bool git_word) {
  std::vector<bool> out(paths.size(), git_word);
  if (!revision) {
    for (size_t i = 0; i < paths.size(); ++i)
      if (std::optional<bool> binary = work_tree_file_is_binary(root, paths[i])) out[i] = *binary;
    return out;
  }
  CatFileSession session{std::string(root)};
  for (size_t i = 0; i < paths.size(); ++i) {
    std::optional<std::string> id = session.blob_request(*revision, paths[i]);
    if (!id) continue;
    std::string head;
    Result<void> scanned = session.scan_object(*id, [&](std::string_view piece) {
      if (head.size() < kBinaryProbeBytes) head.append(piece.substr(0, kBinaryProbeBytes - head.size()));
    });
    if (scanned) {
      out[i] = binary_head(head);
      continue;
    }
    if (ends_the_call(scanned.error())) return scanned.error();
  }
  return out;
}

// A search's output in which the lines of each file that git called binary
// but that is text by content stand where git's "Binary file" line stood,
// read by a second search over those files with -a; the lines of files
// binary by content are dropped, as -I drops them.
Result<std::string> with_text_files_shown(std::string_view root, std::string output,
                                          const std::vector<std::string>& args_before_revision,
                                          std::optional<std::string_view> revision) {
  const std::string prefix = revision ? std::string(*revision) + ":" : std::string();
  std::string kept;
  std::vector<std::pair<size_t, std::string>> called_binary;  // offset in `kept`, path
  for (size_t pos = 0; pos < output.size();) {
    if (auto binary = binary_record(output, pos, prefix)) {
      called_binary.emplace_back(kept.size(), std::move(binary->first));
      pos = binary->second;
      continue;
    }
    const size_t end = after_record(output, pos);
    kept.append(output, pos, end - pos);
    pos = end;
  }
  if (called_binary.empty()) return output;
  std::vector<std::string> paths;
  for (const auto& [at, path] : called_binary) paths.push_back(path);
  Result<std::vector<bool>> binary = binary_by_content(root, revision, paths, true);
  if (!binary) return binary.error();
  std::vector<std::string> text_paths;
  for (size_t i = 0; i < paths.size(); ++i)
    if (!(*binary)[i] && is_contained_relative_path(paths[i])) text_paths.push_back(literal_pathspec(paths[i]));
  if (text_paths.empty()) return kept;

  std::vector<std::string> args = args_before_revision;
  args.emplace_back("-a");
  if (revision) args.emplace_back(*revision);
  args.emplace_back("--");
  args.insert(args.end(), text_paths.begin(), text_paths.end());
  GitCommand cmd = git_command(root);
  drop_pathspec_switches(cmd);
  cmd.add_args(args);
  Result<GitOutput> shown = run_git_output(cmd, StartFailure::NotInstalledMessage);
  if (!shown) return shown.error();
  if (shown->stdout_over_cap) return git_output_cap_error(cmd.args, cmd.stdout_cap).to_error();
  if (!search_read_everything(*shown))
    return git_failure_error(cmd.dir, cmd.args, utf8_lossy(shown->stderr_data)).to_error();
  // Each file's lines, as one run of records.
  const std::string_view shown_text = shown->stdout_data;
  std::map<std::string, std::string> lines_of;
  for (size_t pos = 0; pos < shown_text.size();) {
    const size_t end = after_record(shown_text, pos);
    std::string_view path = shown_text.substr(pos, std::min(end, shown_text.find('\0', pos)) - pos);
    if (!prefix.empty() && path.starts_with(prefix)) path.remove_prefix(prefix.size());
    lines_of[std::string(path)].append(shown_text, pos, end - pos);
    pos = end;
  }
  std::string out;
  size_t copied = 0;
  for (const auto& [at, path] : called_binary) {
    out.append(kept, copied, at - copied);
    copied = at;
    if (auto found = lines_of.find(path); found != lines_of.end()) out.append(found->second);
  }
  out.append(kept, copied, std::string::npos);
  return out;
}

}  // namespace

Result<GrepFiles> git_grep_files(std::string_view root, const std::vector<std::string>& extra_args,
                                 const std::vector<std::string>& pathspecs) {
  std::vector<std::string> args = {"grep", "--untracked", "-l", "-z"};
  args.insert(args.end(), output_options().begin(), output_options().end());
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  take_skip_binary(args);
  if (!pathspecs.empty()) {
    if (auto ok = validate_pathspecs(pathspecs); !ok) return ok.error();
    args.emplace_back("--");
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  }
  auto out = run_git_allow_no_match(root, args);
  if (!out) return out.error();

  // Without -I the listing names binary files too: those binary by content
  // are dropped, as -I drops them.
  std::vector<std::string> kept;
  for (std::string_view field : split_every(*out, '\0'))
    if (is_contained_relative_path(field)) kept.emplace_back(field);
  Result<std::vector<bool>> binary = binary_by_content(root, std::nullopt, kept, false);
  if (!binary) return binary.error();
  std::vector<std::string> listed = std::move(kept);
  kept.clear();
  for (size_t i = 0; i < listed.size(); ++i)
    if (!(*binary)[i]) kept.push_back(std::move(listed[i]));

  GrepFiles result;
  auto withheld = filter_withheld_paths(root, sorted_unique(kept));
  if (!withheld) return withheld.error();
  result.withheld = std::move(*withheld);
  for (const std::string& path : kept) {
    if (!contains_sorted(result.withheld, path)) result.files.push_back(join_root(root, path));
  }
  return result;
}

Result<GrepFiles> git_grep_files_with_word(std::string_view root, std::string_view word,
                                           const std::vector<std::string>& pathspecs) {
  return git_grep_files(root, {"-w", "-F", "-e", std::string(word)}, pathspecs);
}

GrepPatternArgs grep_pattern_args(const std::vector<std::string>& patterns) {
  std::vector<std::string> non_empty;
  for (const std::string& p : patterns) {
    if (!p.empty()) non_empty.push_back(p);
  }
  std::string joined;
  for (size_t i = 0; i < non_empty.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += non_empty[i];
  }
  GrepPatternArgs result;
  result.file = create_temp_file(joined);
  if (result.file) {
    result.args = {"-f", result.file->path()};
  } else {
    for (const std::string& p : non_empty) {
      result.args.emplace_back("-e");
      result.args.push_back(p);
    }
  }
  return result;
}

Result<GrepMatches> git_grep_lines(std::string_view root, const std::vector<std::string>& patterns,
                                   std::optional<std::string_view> revision) {
  if (patterns.empty()) return GrepMatches{};
  GrepPatternArgs pattern_args = grep_pattern_args(patterns);  // its file lives until the search returns
  std::vector<std::string> options = {"-I", "-F"};
  options.insert(options.end(), pattern_args.args.begin(), pattern_args.args.end());
  return collect_grep_matches(root, options, revision);
}

std::vector<GrepMatch> parse_grep_output(std::string_view output, std::optional<std::string_view> revision) {
  std::string prefix = revision ? std::string(*revision) + ":" : std::string();
  std::vector<GrepMatch> matches;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t path_end = output.find('\0', pos);
    size_t record_end = output.find('\n', pos);
    if (record_end == std::string_view::npos) record_end = output.size();
    // A line without fields (a context separator, stray text) is skipped;
    // a line feed inside a path comes before the path's NUL and is kept.
    if (path_end == std::string_view::npos) break;
    if (output.substr(pos, record_end - pos) == "--") {
      pos = record_end + 1;
      continue;
    }
    size_t number_end = output.find('\0', path_end + 1);
    if (number_end == std::string_view::npos) break;
    size_t text_end = output.find('\n', number_end + 1);
    if (text_end == std::string_view::npos) text_end = output.size();
    std::string_view path = output.substr(pos, path_end - pos);
    std::string_view number = output.substr(path_end + 1, number_end - path_end - 1);
    std::string_view text = output.substr(number_end + 1, text_end - number_end - 1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    pos = text_end + 1;
    if (!prefix.empty() && path.starts_with(prefix)) path.remove_prefix(prefix.size());
    auto line = parse_line_number(number);
    if (!line || !is_contained_relative_path(path)) continue;
    // The path is the file's bytes; the line is text to show.
    matches.push_back(GrepMatch{std::string(path), *line, is_valid_utf8(text) ? std::string(text) : utf8_lossy(text)});
  }
  return matches;
}

Result<GrepMatches> collect_grep_matches(std::string_view root, const std::vector<std::string>& options,
                                         std::optional<std::string_view> revision,
                                         const std::vector<std::string>& pathspecs,
                                         const std::vector<std::string>& magic_pathspecs) {
  if (revision) {
    if (auto ok = validate_revision(*revision); !ok) return ok.error();
  }
  if (!pathspecs.empty()) {
    if (auto ok = validate_pathspecs(pathspecs); !ok) return ok.error();
  }
  if (auto ok = validate_magic_pathspecs(magic_pathspecs); !ok) return ok.error();

  std::vector<std::string> args = {"grep", "-n", "-z"};
  args.insert(args.end(), output_options().begin(), output_options().end());
  args.insert(args.end(), options.begin(), options.end());
  const bool skip_binary = take_skip_binary(args);
  const std::vector<std::string> before_revision = args;
  if (revision) args.emplace_back(*revision);
  args.emplace_back("--");
  args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  args.insert(args.end(), magic_pathspecs.begin(), magic_pathspecs.end());

  auto out = run_git_allow_no_match(root, args);
  if (!out) return out.error();
  if (skip_binary) {
    auto shown = with_text_files_shown(root, std::move(*out), before_revision, revision);
    if (!shown) return shown.error();
    *out = std::move(*shown);
  }

  GrepMatches result;
  std::vector<GrepMatch> parsed = parse_grep_output(*out, revision);
  std::vector<std::string> paths;
  paths.reserve(parsed.size());
  for (const GrepMatch& m : parsed) paths.push_back(m.path);
  auto withheld = filter_withheld_paths(root, sorted_unique(std::move(paths)));
  if (!withheld) return withheld.error();
  result.withheld = std::move(*withheld);
  for (GrepMatch& m : parsed) {
    if (!contains_sorted(result.withheld, m.path)) result.matches.push_back(std::move(m));
  }
  return result;
}

}  // namespace quorvel
