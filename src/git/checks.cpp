/*
 * Text from outside is judged here without starting a child, and the questions about a repository
 * are then put to git through run_git. Refusals come back as GitError values turned into Error, so
 * a caller tests the result before it builds a command. The commit lookup runs the revision check
 * itself, while the pathspec check leans on the literal-prefix helper and the depth walk. Nothing
 * is cached or shared between calls.
 */
#include "git/checks.h"

#include <filesystem>
#include <system_error>

#include "git/git_error.h"
#include "git/git_text.h"
#include "git/runner.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

bool stays_below_start(std::string_view path) {
  long depth = 0;
  for (std::string_view comp : split_every(path, '/')) {
    if (comp == "..") {
      // Tested at each step, not at the end: "../a" finishes at depth 0 but has already been at
      // -1, and a later component must not make up for that climb.
      if (--depth < 0) return false;
    } else if (!comp.empty() && comp != ".") {
      // Empty and "." components leave the depth alone, so "a//./../b" goes 1, 0, 1 and stays.
      ++depth;
    }
  }
  return true;
}

namespace {
constexpr std::string_view kLiteralMagic = ":(literal)";
}  // namespace

// Whether a revision text searches commit messages (`<rev>^{/<regex>}`,
// `:/<regex>`): such a search walks the whole history with a regular
// expression of the caller's choosing, work without a bound, so no range or
// revision from outside may carry one.
static bool searches_commit_messages(std::string_view revision) {
  return revision.find("^{/") != std::string_view::npos || revision.starts_with(":/");
}

Result<void> refuse_message_search(std::string_view range) {
  std::string_view t = trim_whitespace(range);
  bool search = searches_commit_messages(t);
  // The right side of a two-sided range may carry the search too.
  if (size_t dots = t.find(".."); !search && dots != std::string_view::npos) {
    std::string_view right = t.substr(dots + 2);
    // The search for ".." also stops at the first two dots of "...": for "main...:/fix" the right
    // side starts as ".:/fix", and the prefix test would miss ":/" unless the third dot went
    // first.
    if (right.starts_with('.')) right.remove_prefix(1);
    search = searches_commit_messages(trim_whitespace(right));
  }
  if (!search) return ok_result();
  return GitError::invalid_range(std::string(range) +
                                 " (commit-message searches such as ^{/...} and :/... are not accepted)")
      .to_error();
}

Result<void> validate_revision(std::string_view text) {
  auto reject = [&] { return Result<void>(GitError::invalid_range(std::string(text)).to_error()); };
  // The empty test has to come first, since front() on an empty view is undefined.
  if (text.empty() || text.front() == '-' || searches_commit_messages(text)) return reject();
  size_t pos = 0;
  while (pos < text.size()) {
    // Moves `pos` past the character it decodes, which is what ends the loop; whole code points
    // are tested, not single bytes.
    char32_t cp = next_code_point(text, pos);
    if (is_whitespace_cp(cp) || is_control_cp(cp)) return reject();
  }
  return ok_result();
}

Result<void> validate_pathspecs(const std::vector<std::string>& specs) {
  for (const std::string& spec : specs) {
    auto reject = [&] { return Result<void>(GitError::invalid_path(spec).to_error()); };
    const std::string_view path = pathspec_path(spec);
    // The lengths differ only when the literal prefix was removed. So "-docs" is refused and
    // ":(literal)-docs" passes, while the empty, control, absolute and climbing tests hold for
    // both forms.
    const bool literal = path.size() != spec.size();
    if (path.empty() || (!literal && (path.front() == '-' || path.front() == ':'))) return reject();
    if (has_control_cp(path)) return reject();
    if (path.front() == '/' || !stays_below_start(path)) return reject();
  }
  return ok_result();
}

std::string literal_pathspec(std::string_view relative_path) {
  return std::string(kLiteralMagic) + std::string(relative_path);
}

// The result is a view into `spec` and must not outlive it. One prefix at most is removed.
std::string_view pathspec_path(std::string_view spec) {
  if (spec.starts_with(kLiteralMagic)) spec.remove_prefix(kLiteralMagic.size());
  return spec;
}

Result<std::optional<std::string>> verify_commit_checked(std::string_view dir, std::string_view revision) {
  // A revision that fails the check counts as no commit, not as an error, and git is never started
  // for it.
  if (!validate_revision(revision)) return std::optional<std::string>();
  // The "^{commit}" suffix makes git peel an annotated tag to its commit and fail for a tree or
  // blob.
  auto out = run_git(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", std::string(revision) + "^{commit}"});
  if (!out) {
    if (is_git_answer_failure(out.error())) return std::optional<std::string>();
    return out.error();
  }
  std::string_view id = trim_whitespace(*out);
  if (id.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(id));
}

std::optional<std::string> verify_commit(std::string_view dir, std::string_view revision) {
  auto r = verify_commit_checked(dir, revision);
  return r ? std::move(*r) : std::nullopt;
}

Result<bool> is_git_repository(std::string_view dir) {
  auto out = run_git(dir, {"rev-parse", "--git-dir"});
  if (out) return true;
  const GitError* g = out.error().payload_as<GitError>();
  // Git's message is the only thing that tells this case from other failed commands, so the test
  // depends on its English wording.
  if (g && g->kind() == GitError::Kind::CommandFailed && g->text().find("not a git repository") != std::string::npos)
    return false;
  return out.error();
}

std::optional<std::string> show_toplevel(std::string_view dir) {
  auto out = run_git(dir, {"rev-parse", "--show-toplevel"});
  if (!out) return std::nullopt;
  std::string_view top = trim_whitespace(*out);
  if (top.empty()) return std::nullopt;
  return canonical_toplevel(top);
}

std::string canonical_toplevel(std::string_view top) {
  std::error_code ec;
  // Needs the path to exist; with `ec` passed, a failure reaches the lexical fallback instead of
  // throwing.
  std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(top), ec);
  if (!ec) return canonical.string();
  // Normalise lexically: drop repeated separators and "." components.
  std::string normal = normalized_path(top, LeadingDot::Dropped);
  if (normal.empty()) return std::string(".");
  return normal;
}

Result<std::string> empty_tree_id_checked(std::string_view dir) {
  auto out = run_git(dir, {"rev-parse", "--show-object-format"});
  if (!out) {
    if (is_git_answer_failure(out.error())) return std::string(kEmptyTreeSha1);
    return out.error();
  }
  // Any answer but exactly "sha256" selects the SHA-1 id.
  return std::string(trim_whitespace(*out) == "sha256" ? kEmptyTreeSha256 : kEmptyTreeSha1);
}

std::string empty_tree_id(std::string_view dir) {
  auto r = empty_tree_id_checked(dir);
  return r ? *r : std::string(kEmptyTreeSha1);
}

}  // namespace quorvel
