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
// the path's text alone, and the paths given must outlive the verdict (the
// paths of the fragments a loop walks): the same path object is known at
// once, another one by its text.
template <class Judge>
class PathVerdict {
 public:
  using Verdict = std::decay_t<std::invoke_result_t<Judge&, const std::string&>>;

  explicit PathVerdict(Judge judge) : judge_(std::move(judge)) {}

  const Verdict& operator()(const std::string& path) {
    if (last_ == nullptr || (last_ != &path && *last_ != path)) verdict_ = judge_(path);
    last_ = &path;
    return verdict_;
  }

 private:
  Judge judge_;
  const std::string* last_ = nullptr;
  Verdict verdict_{};
};

}  // namespace quorvel
