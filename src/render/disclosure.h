#pragma once
// The one gate through which code text of the repository enters a document
// (fragment contents and symbols): values that are secrets by position
// (environment files, the data of Kubernetes Secrets) are masked line by line,
// so are the lines of a private-key block that a fragment shows without the
// block's first or last line, credential shapes are replaced, and what was
// replaced is added to the document's running report. Any further masking of
// disclosed file text belongs here, so every document gets it at once.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "resource/run_state.h"
#include "sanitize/config_values.h"
#include "sanitize/sanitize.h"
#include "types/shared_text.h"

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
  // A file is read and scanned once, for all its fragments, when it may hold
  // configuration values or a fragment may show key lines; the scan of its
  // configuration values polls `run` (its deadline and cancel token,
  // recorded there when met), and a file whose scan was stopped shows the
  // keys of its fragments only.
  explicit DisclosureGate(FileTextReader file_text = {}, RunPtr run = nullptr)
      : file_text_(std::move(file_text)), run_(std::move(run)) {}

  // One fragment's text as it may be shown: its configuration values masked,
  // and its lines inside a private-key block of the file that it does not
  // hold whole. `start_line` is the fragment's first line in the file; the
  // text must hold the file's lines from there on, so it is applied to each
  // fragment before fragments are joined.
  SharedText fragment_text(std::string_view path, uint32_t start_line, const SharedText& text);

  // `text` with its credential shapes replaced: `text` itself when none was
  // found, else the sanitized copy.
  SharedText sanitized(const SharedText& text);

  // The same for a text the caller owns (a symbol, a commit message).
  void sanitize_in_place(std::string& text);

  RedactionReport& report() { return report_; }

 private:
  // What the whole text of one file tells about its fragments.
  struct FileFacts {
    bool asked = false;                      // the file was asked for
    bool read = false;                       // false: fragments are judged on their own
    std::optional<ConfigValueMasks> masks;   // none: not read, or its scan was stopped
    bool stopped = false;                    // the scan of its values was stopped
    std::vector<std::pair<uint64_t, uint64_t>> key_blocks;  // the file's private-key blocks
  };
  // The facts of a file, read (once) when `needed`.
  const FileFacts& file_facts(std::string_view path, bool needed);

  FileTextReader file_text_;
  RunPtr run_;
  std::unordered_map<std::string, FileFacts> files_;
  RedactionReport report_;
};

}  // namespace quorvel
