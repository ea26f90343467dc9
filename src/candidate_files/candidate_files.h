#pragma once
// Whether a listed repository file may become a candidate for fragmenting:
// inside the root, a regular file, in a known language, not excluded by the
// caller, and within the per-file byte cap.
#include <functional>
#include <string>
#include <string_view>

#include "types/arena_texts.h"

namespace quorvel {

class RunState;

// The caller's excluded paths (the changed files), compared component by
// component in their root-relative form, so that a root-joined listing path
// and a repository-relative changed path name the same file. The keys lie in
// an arena: a million changed paths are let go in a few blocks.
class PathExclusions {
 public:
  PathExclusions() = default;
  explicit PathExclusions(std::string_view root) : root_(root) {}
  template <class Range>
  PathExclusions(std::string_view root, const Range& paths) : root_(root) {
    for (const auto& p : paths) add(p);
  }
  void add(std::string_view path);
  bool empty() const { return keys_.empty(); }
  bool contains(std::string_view path) const;

 private:
  std::string root_;
  ArenaTextSet keys_;
};

// Helm charts keep their named templates in `.tpl` files
// (templates/_helpers.tpl) that no language claims. Such a file is admitted
// as chart template text when a directory named "templates" among its four
// nearest directories lies in a chart's directory, one that holds Chart.yaml
// (or chart.yaml). `rel` is repository-relative; `exists` answers whether a
// repository-relative path names a file.
bool is_chart_template_text(std::string_view rel, const std::function<bool(const std::string&)>& exists);

// `path` is the listed path joined onto `root`. Only the oversize case is
// recorded (as `file_too_large`, relative to the root); every file-system
// failure just rejects the file. Safe to call from many threads at once.
bool admit_candidate_file(std::string_view path, std::string_view root, const PathExclusions& excluded,
                          RunState& run);

}  // namespace quorvel
