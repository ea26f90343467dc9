#pragma once
// The one gate through which code text of the repository enters a document
// (fragment contents and symbols): values that are secrets by position
// (environment files, the data of Kubernetes Secrets) are masked line by line,
// credential shapes are replaced, and what was replaced is added to the
// document's running report. Any further masking of disclosed file text
// belongs here, so every document gets it at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sanitize/sanitize.h"
#include "types/shared_str.h"

namespace quorvel {

// The whole text of a file, by the path its fragments carry, at the revision
// they were read from; none when it cannot be read.
using FileTextReader = std::function<std::optional<std::string>(std::string_view path)>;

// Reads the files of `root` as the run's fragments were read (the range's
// revisions in order, then the work tree; CR LF as LF), through a reader of
// its own bound to the calling thread's timeout and cancel token rather than
// to the run: a held state is rendered long after its run ended, and a read
// made for disclosure records nothing on that run.
FileTextReader fragment_file_text_reader(std::string root, std::vector<std::string> revisions);

class DisclosureGate {
 public:
  // Without a reader, a fragment is judged on its own text (failing closed).
  explicit DisclosureGate(FileTextReader file_text = {}) : file_text_(std::move(file_text)) {}

  // One fragment's text as it may be shown: its configuration values masked.
  // `start_line` is the fragment's first line in the file; the text must hold
  // the file's lines from there on, so it is applied to each fragment before
  // fragments are joined.
  SharedStr fragment_text(std::string_view path, uint32_t start_line, const SharedStr& text);

  // `text` with its credential shapes replaced: `text` itself when none was
  // found, else the sanitized copy.
  SharedStr sanitized(const SharedStr& text);

  // The same for a text the caller owns (a symbol, a commit message).
  void sanitize_in_place(std::string& text);

  RedactionReport& report() { return report_; }

 private:
  const std::optional<std::string>& whole_file(std::string_view path);

  FileTextReader file_text_;
  std::unordered_map<std::string, std::optional<std::string>> files_;
  RedactionReport report_;
};

}  // namespace quorvel
