#include "source/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "git/cat_file.h"
#include "git/runner.h"
#include "resource/settings.h"
#include "source/source_store.h"
#include "types/fragment_id.h"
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

// The last path component, skipping empty and "." components.
// Deadline or cancelled when a read was stopped by the run.
std::optional<LimitReason> stop_reason(const Error& e) {
  const GitError* g = git_error_of(e);
  if (g && g->kind() == GitError::Kind::Timeout) return LimitReason::Deadline;
  if (g && g->kind() == GitError::Kind::Cancelled) return LimitReason::Cancelled;
  return std::nullopt;
}

LoadOutcome load_file_text_impl(std::string_view path, std::string_view root, const std::vector<std::string>& revisions,
                                CatFileSession* session, bool changed) {
  // The extension test comes before any file-system access.
  if (binary_extensions().count(lowercase_extension(path))) return LoadOutcome::skipped();

  std::string resolved = resolve_path(path, root);
  std::string canonical_root = canonical_path(root).value_or(std::string(root));
  std::optional<std::string> rel = path_below_root(canonical_root, resolved, LeadingDot::Dropped);
  if (!rel) return LoadOutcome::skipped();

  const DefaultLimits& limits = default_limits();
  uint64_t cap = changed ? limits.max_changed_file_bytes : limits.max_file_bytes;

  bool over_cap = false;
  for (const std::string& revision : revisions) {
    Result<std::string> bytes = session ? session->read_at(revision, *rel) : git_show(root, revision, *rel);
    if (!bytes) {
      if (std::optional<LimitReason> stop = stop_reason(bytes.error())) return LoadOutcome::limited(*stop);
      continue;
    }
    if (bytes->size() > cap) {
      over_cap = true;
      continue;
    }
    if (looks_binary(bytes.value())) continue;
    DecodedText d = decode_source_bytes(bytes.value());
    return LoadOutcome::make_text(std::move(d.text), d.lossy);
  }

  LoadOutcome pending = over_cap ? LoadOutcome::over_cap() : LoadOutcome::skipped();
  // A run that reads a revision never falls back to the working tree.
  if (current_source_store()) return pending;

  FileRead file = read_regular_file(resolved, cap);
  if (file.status == FileRead::Status::TooLarge) return LoadOutcome::skipped();
  if (file.status != FileRead::Status::Ok) return pending;
  if (looks_binary(file.bytes)) return pending;
  DecodedText d = decode_source_bytes(file.bytes);
  return LoadOutcome::make_text(std::move(d.text), d.lossy);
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

bool looks_binary(std::string_view bytes) {
  size_t n = std::min<size_t>(bytes.size(), content_settings().binary_sniff_bytes);
  return n > 0 && std::memchr(bytes.data(), 0, n) != nullptr;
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
  std::string joined = join_root(root, utf8_lossy(path));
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

}  // namespace quorvel
