/*
 * Turns a root directory and a request's path filters into a work-tree root with filters relative
 * to it, and gathers the paths a range deletes or renames away. Opening canonicalises the root,
 * asks git for the top level, then builds the plain filters and their pathspecs in step, entry by
 * entry. A failed listing ends in its error, unless a run is given that can record the failure as
 * a limit.
 */
#include "pipeline/repository.h"

#include <filesystem>
#include <system_error>

#include "git/checks.h"
#include "git/diff.h"
#include "git/git_error.h"
#include "types/fragment_id.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {

namespace {

// The error-code overload reports failure instead of throwing, so a path that does not exist comes
// back as it was given.
std::string canonical_or_given(std::string_view path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(std::filesystem::path(path), ec);
  return ec ? std::string(path) : canonical.string();
}

}  // namespace

std::optional<std::string> relative_form(std::string_view root, std::string_view path) {
  return path_below_root(root, path, LeadingDot::Dropped);
}

// False means the caller must return the error: without a run there is nowhere to record that the
// listing is incomplete.
bool tolerated_by_run(const Error& error, RunState* run) {
  if (!run) return false;
  const GitError* g = error.payload_as<GitError>();
  if (!g) return false;
  if (g->kind() == GitError::Kind::Cancelled) {
    run->note_limit(LimitReason::Cancelled);
    return true;
  }
  if (g->kind() == GitError::Kind::Timeout) {
    run->note_limit(LimitReason::Deadline);
    return true;
  }
  return false;
}

Result<OpenedRepository> open_repository(std::string_view root_dir, const std::vector<std::string>& paths) {
  // The file system reads a path up to its first NUL byte: a root or a
  // filter carrying one would act on its prefix.
  if (root_dir.find('\0') != std::string_view::npos) return GitError::not_a_repo(root_dir).to_error();
  for (const std::string& entry : paths)
    if (entry.find('\0') != std::string::npos) return GitError::invalid_path(entry).to_error();
  std::string canonical = canonical_or_given(canonical_or_given(root_dir));
  auto is_repo = is_git_repository(canonical);
  if (!is_repo) return is_repo.error();
  if (!*is_repo) return GitError::not_a_repo(canonical).to_error();
  OpenedRepository repo;
  // When the top level cannot be told, the opened directory itself serves as the root.
  repo.root = show_toplevel(canonical).value_or(canonical);
  if (paths.empty()) {
    // Opening /r/src in a work tree at /r leaves "src" as the single filter; opening /r leaves
    // nothing, so no filter is made.
    auto rest = relative_form(repo.root, canonical);
    if (rest && !rest->empty()) {
      repo.path_filters.push_back(*rest);
      repo.git_pathspecs.push_back(literal_pathspec(*rest));
    }
    return repo;
  }
  for (const std::string& entry : paths) {
    std::string filter = entry;
    const bool literal = entry.starts_with('/');
    if (literal) {
      // The root is canonical, so an absolute entry is resolved too before the two are compared;
      // one that reaches the tree through a symbolic link would otherwise seem to lie outside it.
      auto rest = relative_form(repo.root, canonical_or_given(entry));
      if (!rest) return GitError::invalid_path(entry).to_error();
      filter = *rest;
    }
    while (!filter.empty() && filter.back() == '/') filter.pop_back();
    // "docs//" has become "docs" by now, and "./" has become ".". Returning here also skips the
    // entries still to come.
    if (filter.empty() || filter == ".") {
      repo.path_filters.clear();
      repo.git_pathspecs.clear();
      return repo;
    }
    // The pathspec is made first, because the next line moves `filter` away.
    repo.git_pathspecs.push_back(literal ? literal_pathspec(filter) : filter);
    repo.path_filters.push_back(std::move(filter));
  }
  // Checked once all entries are in: an entry meaning the whole repository
  // drops the others, checked or not, and none of them reaches git.
  if (auto ok = validate_pathspecs(repo.git_pathspecs); !ok) return ok.error();
  return repo;
}

Result<std::set<std::string>> list_deleted_and_renamed(std::string_view root, std::optional<std::string_view> range,
                                                       const std::vector<std::string>& path_filters, RunState* run) {
  std::set<std::string> gone;
  auto deleted = deleted_path_set(root, range, path_filters);
  if (deleted) {
    gone = std::move(*deleted);
  } else if (!tolerated_by_run(deleted.error(), run)) {
    return deleted.error();
  }
  // Renames are still listed after a tolerated failure above, so the set may hold the results of
  // just one listing.
  auto renamed = rename_source_paths(root, range, path_filters);
  if (renamed) {
    gone.insert(renamed->begin(), renamed->end());
  } else if (!tolerated_by_run(renamed.error(), run)) {
    return renamed.error();
  }
  return gone;
}

}  // namespace quorvel
