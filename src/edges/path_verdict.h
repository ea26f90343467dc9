#pragma once
// The verdict of a path rule over a run of fragments: a file's fragments come
// one after another, so that a loop over fragments judges each file once
// instead of once per fragment (path rules lower-case, split and copy the
// path's text).
#include <string_view>
#include <type_traits>
#include <utility>

#include "types/shared_text.h"

namespace quorvel {

// Calls `judge(path)` only when the path differs from the last one it was
// given and returns the remembered verdict otherwise. `judge` must depend on
// the path's text alone, and the paths given must outlive the verdict (the
// paths of the fragments a loop walks): the same path's characters are known
// at once, another path's by their bytes.
template <class Judge>
class PathVerdict {
 public:
  using Verdict = std::decay_t<std::invoke_result_t<Judge&, std::string_view>>;

  explicit PathVerdict(Judge judge) : judge_(std::move(judge)) {}

  const Verdict& operator()(std::string_view path) {
    if (!judged_ || !same_text(last_, path)) verdict_ = judge_(path);
    judged_ = true;
    last_ = path;
    return verdict_;
  }

 private:
  Judge judge_;
  bool judged_ = false;
  std::string_view last_;
  Verdict verdict_{};
};

}  // namespace quorvel
