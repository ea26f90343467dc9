#pragma once
// The verdict of a path rule over a run of fragments: a file's fragments come
// one after another, so that a loop over fragments judges each file once
// instead of once per fragment (path rules lower-case, split and copy the
// path's text).
#include <string>
#include <type_traits>
#include <utility>

namespace quorvel {

// Calls `judge(path)` only when the path differs from the last one it was
// given and returns the remembered verdict otherwise. `judge` must depend on
// the path's text alone.
template <class Judge>
class PathVerdict {
 public:
  using Verdict = std::decay_t<std::invoke_result_t<Judge&, const std::string&>>;

  explicit PathVerdict(Judge judge) : judge_(std::move(judge)) {}

  const Verdict& operator()(const std::string& path) {
    if (!judged_ || path != last_) {
      verdict_ = judge_(path);
      last_ = path;
      judged_ = true;
    }
    return verdict_;
  }

 private:
  Judge judge_;
  // A copy: the text last judged may not outlive the call.
  std::string last_;
  bool judged_ = false;
  Verdict verdict_{};
};

}  // namespace quorvel
