#include "source/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "git/binary_content.h"
#include "git/cat_file.h"
#include "git/runner.h"
#include "resource/settings.h"
#include "source/file_text_internal.h"
#include "source/source_store.h"
#include "types/fragment_id.h"
#include "types/string_set.h"
#include "util/immortal.h"
#include "util/paths.h"
#include "util/text.h"

namespace quorvel {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The canonical absolute path (links followed, "." and ".." removed), or
// none when the file system cannot resolve it.
std::optional<std::string> canonical_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string owned(path);
  char* resolved = ::realpath(owned.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Deadline or cancelled when a read was stopped by the run.
std::optional<LimitReason> stop_reason(const Error& e) {
  const GitError* g = git_error_of(e);
  if (g && g->kind() == GitError::Kind::Timeout) return LimitReason::Deadline;
  if (g && g->kind() == GitError::Kind::Cancelled) return LimitReason::Cancelled;
  return std::nullopt;
}

// What loading a file needs before any read: where it is and its byte cap.
struct LoadPlan {
  std::string resolved;  // the absolute path (canonical when it resolves)
  std::string rel;       // the repository-relative path read at a revision
  uint64_t cap = 0;
};

// None for a file that is never read: a path outside the root, or a file
// that is not changed and has a binary extension (the test comes before any
// file-system access).
std::optional<LoadPlan> plan_load(std::string_view path, std::string_view root, std::string_view canonical_root,
                                  bool changed) {
  if (!changed && binary_extensions().count(lowercase_extension(path))) return std::nullopt;
  LoadPlan plan;
  plan.resolved = resolve_path(path, root);
  std::optional<std::string> rel = path_below_root(canonical_root, plan.resolved, LeadingDot::Dropped);
  if (!rel) return std::nullopt;
  plan.rel = std::move(*rel);
  const DefaultLimits& limits = default_limits();
  plan.cap = changed ? limits.max_changed_file_bytes : limits.max_file_bytes;
  return plan;
}

// Acts on one revision's read: the outcome when it decides the load, none
// to try the next revision. The first revision that holds the file decides
// it: its text, a copy over the cap, or a binary copy that reads as nothing
// (an older revision's text is not the file's). A BlobTooLarge is a copy
// over the file's cap, whatever its size: the file's cap never exceeds the
// blob cap. A read that the run stopped ends the load; a revision without
// the file, or a failed read, sends it on to the next one.
std::optional<LoadOutcome> take_revision_read(Result<std::string>& bytes, uint64_t cap) {
  if (!bytes) {
    if (std::optional<LimitReason> stop = stop_reason(bytes.error())) return LoadOutcome::limited(*stop);
    const GitError* g = git_error_of(bytes.error());
    if (g && g->kind() == GitError::Kind::BlobTooLarge) return LoadOutcome::over_cap();
    return std::nullopt;
  }
  if (bytes->size() > cap) return LoadOutcome::over_cap();
  if (binary_head(bytes.value())) return LoadOutcome::skipped();
  DecodedText d = decode_source_bytes(bytes.value());
  return LoadOutcome::make_text(std::move(d.text), d.lossy);
}

// After the revisions: Skipped, or the working-tree file unless the thread
// reads a revision store. `known` holds the working-tree bytes when they
// were read earlier.
LoadOutcome finish_load(const LoadPlan& plan, const std::string* known) {
  // A run that reads a revision never falls back to the working tree, but
  // for the files it reads there.
  if (auto store = current_source_store(); store && !store->reads_from_work_tree(plan.rel))
    return LoadOutcome::skipped();

  FileRead file;
  if (known) {
    file.status = FileRead::Status::Ok;
    file.bytes = *known;
  } else {
    file = read_regular_file(plan.resolved, plan.cap);
  }
  if (file.status != FileRead::Status::Ok) return LoadOutcome::skipped();
  file.bytes = as_git_reads_work_tree(plan.resolved, std::move(file.bytes));
  if (binary_head(file.bytes)) return LoadOutcome::skipped();
  DecodedText d = decode_source_bytes(file.bytes);
  return LoadOutcome::make_text(std::move(d.text), d.lossy);
}

// The revisions from `first` on, one read each, then the working tree.
LoadOutcome load_from(const LoadPlan& plan, std::string_view root, const std::vector<std::string>& revisions,
                      size_t first, CatFileSession* session, const std::string* known_work_tree) {
  if (auto store = current_source_store(); store && store->reads_from_work_tree(plan.rel))
    return finish_load(plan, known_work_tree);
  for (size_t i = first; i < revisions.size(); ++i) {
    const std::string& revision = revisions[i];
    Result<std::string> bytes = session ? session->read_at(revision, plan.rel) : git_show(root, revision, plan.rel);
    if (std::optional<LoadOutcome> decided = take_revision_read(bytes, plan.cap)) return std::move(*decided);
  }
  return finish_load(plan, known_work_tree);
}

std::string canonical_root_of(std::string_view root) { return canonical_path(root).value_or(std::string(root)); }

LoadOutcome load_file_text_impl(std::string_view path, std::string_view root, const std::vector<std::string>& revisions,
                                CatFileSession* session, bool changed) {
  std::optional<LoadPlan> plan = plan_load(path, root, canonical_root_of(root), changed);
  if (!plan) return LoadOutcome::skipped();
  return load_from(*plan, root, revisions, 0, session, nullptr);
}

// A relative path whose blob a read-ahead at a revision may hold: the
// batch reader asks for such a path by the same text.
bool plain_request_path(std::string_view rel) {
  return !rel.empty() && !has_control_cp(rel);
}

std::vector<LoadOutcome> load_file_texts_impl(std::span<const std::string> paths, std::string_view root,
                                              const std::vector<std::string>& revisions, CatFileSession* session,
                                              bool changed, const ReadAhead* ahead) {
  const std::string canonical_root = canonical_root_of(root);
  std::vector<std::optional<LoadPlan>> plans;
  plans.reserve(paths.size());
  for (const std::string& path : paths) plans.push_back(plan_load(path, root, canonical_root, changed));

  // The first revision's reads: from the read-ahead where it holds the
  // blob, the others pipelined through the session. Every plan has the same
  // cap, so one keep cap serves them all.
  std::vector<std::optional<Result<std::string>>> first(paths.size());
  const bool ahead_at_revision = ahead && ahead->revision && !revisions.empty() && *ahead->revision == revisions[0];
  if (!revisions.empty() && session) {
    std::vector<size_t> asked;
    std::vector<std::string> rels;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (!plans[i]) continue;
      if (ahead_at_revision && plain_request_path(plans[i]->rel)) {
        if (const std::string* known = ahead->find(plans[i]->rel)) {
          first[i] = *known;
          continue;
        }
      }
      asked.push_back(i);
      rels.push_back(plans[i]->rel);
    }
    if (!rels.empty()) {
      const uint64_t cap = changed ? default_limits().max_changed_file_bytes : default_limits().max_file_bytes;
      std::vector<Result<std::string>> read = session->read_many_at(revisions[0], rels, cap);
      for (size_t k = 0; k < asked.size(); ++k) first[asked[k]] = std::move(read[k]);
    }
  }

  std::vector<LoadOutcome> out;
  out.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!plans[i]) {
      out.push_back(LoadOutcome::skipped());
      continue;
    }
    const LoadPlan& plan = *plans[i];
    if (first[i]) {
      if (std::optional<LoadOutcome> decided = take_revision_read(*first[i], plan.cap)) {
        out.push_back(std::move(*decided));
        continue;
      }
    }
    const std::string* known_work_tree = ahead && !ahead->revision ? ahead->find(plan.resolved) : nullptr;
    out.push_back(load_from(plan, root, revisions, first[i] ? 1 : 0, session, known_work_tree));
  }
  return out;
}

}  // namespace

DecodedText decode_source_bytes(std::string_view bytes) {
  if (bytes.size() >= kUtf8Bom.size() && bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    bytes.remove_prefix(kUtf8Bom.size());
  }
  DecodedText d;
  if (is_valid_utf8(bytes)) {
    d.text.assign(bytes);
  } else {
    d.text = utf8_lossy(bytes);
    d.lossy = true;
  }
  size_t first = d.text.find("\r\n");
  if (first != std::string::npos) {
    // Compact in place, dropping each CR that a LF follows.
    std::string& t = d.text;
    size_t out = first;
    for (size_t i = first; i < t.size(); ++i) {
      if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
      t[out++] = t[i];
    }
    t.resize(out);
  }
  return d;
}

const std::unordered_set<std::string>& binary_extensions() {
  static const Immortal<std::unordered_set<std::string>> set(string_set({
      ".png", ".jpg", ".jpeg", ".gif", ".bmp", ".ico", ".svg", ".webp", ".mp3", ".mp4", ".wav",
      ".ogg", ".flac", ".avi", ".mkv", ".mov", ".zip", ".gz", ".tar", ".bz2", ".xz", ".7z",
      ".rar", ".jar", ".war", ".ear", ".class", ".pyc", ".pyo", ".o", ".a", ".so", ".dylib",
      ".dll", ".exe", ".bin", ".dat", ".db", ".sqlite", ".pdf", ".doc", ".docx", ".xls", ".xlsx",
      ".ppt", ".pptx", ".woff", ".woff2", ".ttf", ".otf", ".eot",
  }));
  return *set;
}

std::string resolve_path(std::string_view path, std::string_view root) {
  if (!path.empty() && path[0] == '/') return canonical_path(path).value_or(std::string(path));
  std::string joined = join_root(root, path);
  return canonical_path(joined).value_or(joined);
}

LoadOutcome load_file_text(std::string_view path, std::string_view root, const std::vector<std::string>& revisions,
                           CatFileSession* session, bool changed) {
  try {
    return load_file_text_impl(path, root, revisions, session, changed);
  } catch (...) {
    // Loading never raises: a file that cannot be loaded is skipped.
    return LoadOutcome::skipped();
  }
}

std::vector<LoadOutcome> load_file_texts(std::span<const std::string> paths, std::string_view root,
                                         const std::vector<std::string>& revisions, CatFileSession* session,
                                         bool changed, const ReadAhead* ahead) {
  try {
    return load_file_texts_impl(paths, root, revisions, session, changed, ahead);
  } catch (...) {
    // One file at a time then, each skipped alone when it cannot be loaded.
    std::vector<LoadOutcome> out;
    for (const std::string& path : paths) out.push_back(load_file_text(path, root, revisions, session, changed));
    return out;
  }
}

}  // namespace quorvel
