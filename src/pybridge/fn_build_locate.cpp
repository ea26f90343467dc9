// build_locate: the analysis and selection of a context request, rendered as
// the compact locate document (coordinates and reasons, no source text).
#include "locate/locate_document.h"
#include "locate/locate_road.h"
#include "pybridge/binding.h"
#include "pybridge/bodies.h"
#include "pybridge/errors.h"

namespace quorvel::py {

PyRef fn_build_locate(const ParsedArgs& args) {
  std::optional<ScoringMode> mode = scoring_mode_arg(args);
  if (!mode) return {};
  const std::string& root_dir = args.str("root_dir");
  const std::string& diff_range = args.str("diff_range");
  const std::optional<uint32_t> budget = args.opt_count32("budget_tokens");
  const double alpha = args.real("alpha");
  const std::optional<double> tau = args.opt_real("tau");
  const uint64_t timeout = args.count("timeout");
  const std::vector<std::string>& paths = args.str_list("paths");
  // The lambda works only on C++ values read from the arguments beforehand, because no Python API
  // may be called while the lock is released.
  Result<LocateResult> result = without_gil_then_release([&] {
    std::optional<std::string> range;
    // An empty diff_range is passed on as no range at all, not as an empty string.
    if (!diff_range.empty()) range = diff_range;
    return run_locate(root_dir, std::move(range), budget, alpha, tau, *mode, timeout, paths);
  });
  if (!result) return error_to_py_exception(result.error());
  // The document is written after the unlocked call has returned, so this step runs with the
  // interpreter lock held.
  const std::string text = write_locate_document(*result);
  // Bytes that are not valid UTF-8 become U+FFFD instead of raising UnicodeDecodeError.
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace quorvel::py
