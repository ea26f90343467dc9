#include "git/grep.h"

#include <algorithm>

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

}  // namespace

Result<GrepFiles> git_grep_files(std::string_view root, const std::vector<std::string>& extra_args,
                                 const std::vector<std::string>& pathspecs) {
  std::vector<std::string> args = {"grep", "--untracked", "-l", "-z", "-I"};
  args.insert(args.end(), output_options().begin(), output_options().end());
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  if (!pathspecs.empty()) {
    if (auto ok = validate_pathspecs(pathspecs); !ok) return ok.error();
    args.emplace_back("--");
    args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  }
  auto out = run_git_allow_no_match(root, args);
  if (!out) return out.error();

  std::vector<std::string> kept;
  for (std::string_view field : split_every(*out, '\0'))
    if (is_contained_relative_path(field)) kept.emplace_back(field);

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
    matches.push_back(GrepMatch{std::string(path), *line, std::string(text)});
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
  if (revision) args.emplace_back(*revision);
  args.emplace_back("--");
  args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  args.insert(args.end(), magic_pathspecs.begin(), magic_pathspecs.end());

  auto out = run_git_allow_no_match(root, args);
  if (!out) return out.error();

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
