// build_impact: the engine work is not wired in yet; the arguments and the
// scoring mode are checked as the finished function checks them.
#include "pybridge/bodies.h"
#include "pybridge/errors.h"

namespace quorvel::py {

PyRef fn_build_impact(const ParsedArgs& args) {
  if (!scoring_mode_arg(args)) return {};
  return not_available();
}

}  // namespace quorvel::py
