/*
 * Builds the two texts of a repository error, one to show and one for developers, and sorts errors
 * for callers. Both texts are put together on demand from the kind, one string and one number, so
 * what the string and number mean depends on the kind. The two free functions take a general error
 * and look for a GitError payload in it; an error without one counts as a plain read failure that
 * leaves the call running.
 */
#include "git/git_error.h"

#include <cerrno>

#include "git/runner.h"

#include "util/json.h"
#include "util/text.h"

namespace quorvel {

GitError GitError::not_a_repo(std::string_view path) { return GitError(Kind::NotARepo, utf8_lossy(path)); }

GitError GitError::os(int err) {
  GitError e(Kind::Io, os_error_text(err));
  // The kind is Io for every errno, so this flag is what lets a caller tell ENOMEM from other
  // system failures without parsing the text.
  e.out_of_memory_ = err == ENOMEM;
  return e;
}

std::string GitError::display() const {
  switch (kind_) {
    case Kind::CommandFailed: return text_;
    case Kind::NotARepo: return "not a git repository: " + text_;
    case Kind::InvalidRange: return "invalid diff range: " + text_;
    case Kind::InvalidDuration:
      return "invalid duration '" + text_ +
             "': a window is whole <number><unit> components such as 24h, 8d, 90min or 1h30m";
    case Kind::InvalidPath:
      return "invalid path '" + text_ + "': paths must stay inside the repository and carry no pathspec magic";
    case Kind::Io: return "io error: " + text_;
    case Kind::Timeout: return "timeout after " + std::to_string(size_) + "s";
    case Kind::Cancelled: return "cancelled";
    case Kind::Protocol: return "cat-file protocol: " + text_;
    case Kind::MissingObject: return "Path not found: " + text_;
    case Kind::BlobTooLarge:
      return "cat-file: blob too large (" + std::to_string(size_) + " bytes): " + text_;
  }
  // Reached only for a kind without a case above; a new kind needs one here and in debug(), which
  // would otherwise return an empty string.
  return text_;
}

std::string GitError::debug() const {
  auto quoted = [](const std::string& s) {
    std::string out;
    append_json_string(out, s);
    return out;
  };
  switch (kind_) {
    case Kind::CommandFailed: return "CommandFailed(" + quoted(text_) + ")";
    case Kind::NotARepo: return "NotARepo(" + quoted(text_) + ")";
    case Kind::InvalidRange: return "InvalidRange(" + quoted(text_) + ")";
    case Kind::InvalidDuration: return "InvalidDuration(" + quoted(text_) + ")";
    case Kind::InvalidPath: return "InvalidPath(" + quoted(text_) + ")";
    case Kind::Io: return "Io(" + quoted(text_) + ")";
    case Kind::Timeout: return "Timeout(" + std::to_string(size_) + ")";
    case Kind::Cancelled: return "Cancelled";
    case Kind::Protocol: return "Protocol(" + quoted(text_) + ")";
    case Kind::MissingObject: return "MissingObject(" + quoted(text_) + ")";
    case Kind::BlobTooLarge:
      return "BlobTooLarge { size: " + std::to_string(size_) + ", spec: " + quoted(text_) + " }";
  }
  return {};
}

LimitReason listing_failure_reason(const Error& e) {
  if (const GitError* g = e.payload_as<GitError>()) {
    switch (g->kind()) {
      case GitError::Kind::Timeout:
      case GitError::Kind::Cancelled: return LimitReason::Deadline;
      case GitError::Kind::BlobTooLarge: return LimitReason::FileTooLarge;
      default: return LimitReason::ReadFailed;
    }
  }
  return LimitReason::ReadFailed;
}

bool ends_the_call(const Error& e) {
  const GitError* g = e.payload_as<GitError>();
  // The null test must come first, since an error with another payload has no kind to read.
  return g && (g->kind() == GitError::Kind::Cancelled || g->kind() == GitError::Kind::Timeout);
}

}  // namespace quorvel
