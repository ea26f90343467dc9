#pragma once
// Code search through `git grep`: which files mention a word, and on which
// lines a set of fixed strings occurs. Every result passes the withheld-path
// filter; the paths held back are returned beside it, and a filter that
// cannot be applied fails the search. So does a search that could not read
// what it searched, whatever git's exit code (search_read_everything in
// git/runner.h): it never reads as one that found nothing.
//
// Outside text never reaches git as an option: search words travel after
// "-e" or in a pattern file ("-f"), a revision is validated (it never begins
// with '-') and closed off by "--", pathspecs are validated and follow "--".
// The option lists passed in by callers are fixed texts of the engine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/ignore.h"
#include "util/error.h"

namespace quorvel {

struct GrepFiles {
  std::vector<std::string> files;     // root joined with each matching path, in git's order
  std::vector<std::string> withheld;  // repository-relative paths that matched but were held back
};

struct GrepMatch {
  std::string path;  // repository-relative, without the revision prefix
  uint32_t line = 0;  // 1-based
  std::string text;   // the line's content as git prints it, as UTF-8 (invalid bytes replaced)

  bool operator==(const GrepMatch&) const = default;
};

struct GrepMatches {
  std::vector<GrepMatch> matches;     // in git's output order
  std::vector<std::string> withheld;  // repository-relative paths held back
};

// The pattern part of a line search: "-f" and a pattern file, or "-e" and a
// pattern for each pattern when the file cannot be made. The file is removed
// when the record is destroyed.
struct GrepPatternArgs {
  std::vector<std::string> args;
  std::optional<TempFile> file;
};

// `git grep --untracked -l -z`, then `extra_args`, then "--" and the
// pathspecs (validated first: InvalidPath before any child starts); the files
// binary by content are left out (git's -I, which a repository's attributes
// would decide, is not used).
Result<GrepFiles> git_grep_files(std::string_view root, const std::vector<std::string>& extra_args,
                                 const std::vector<std::string>& pathspecs);

// Files that contain `word` as a whole word, matched as a fixed string.
Result<GrepFiles> git_grep_files_with_word(std::string_view root, std::string_view word,
                                           const std::vector<std::string>& pathspecs);

// Lines containing any of `patterns` (fixed strings) in the work tree or, with
// a revision, in that revision (InvalidRange for a revision that fails the
// revision check). An empty pattern list runs nothing.
Result<GrepMatches> git_grep_lines(std::string_view root, const std::vector<std::string>& patterns,
                                   std::optional<std::string_view> revision);

GrepPatternArgs grep_pattern_args(const std::vector<std::string>& patterns);

// Runs `git grep -n -z` with the engine's `options` (pattern arguments
// included), then the revision (validated), then "--", the pathspecs
// (validated) and `magic_pathspecs` (engine-made pathspecs with magic, each
// beginning with ":("); parses and filters the matches. An "-I" among the
// options skips the files binary by content, whatever git calls binary.
Result<GrepMatches> collect_grep_matches(std::string_view root, const std::vector<std::string>& options,
                                         std::optional<std::string_view> revision,
                                         const std::vector<std::string>& pathspecs = {},
                                         const std::vector<std::string>& magic_pathspecs = {});

}  // namespace quorvel
