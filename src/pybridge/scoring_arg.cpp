/*
 * Parses the `scoring_mode` text; a text the parser refuses raises ValueError with the parser's
 * own message.
 */
#include "pybridge/bodies.h"
#include "pybridge/errors.h"

namespace quorvel::py {

std::optional<ScoringMode> scoring_mode_arg(const ParsedArgs& args) {
  Result<ScoringMode> mode = parse_scoring_mode(args.str("scoring_mode"));
  if (!mode) {
    raise(PyExc_ValueError, mode.error().message());
    return std::nullopt;
  }
  return *mode;
}

}  // namespace quorvel::py
