#pragma once
// Decimal rounding of result values: round(x * 10^places) / 10^places with
// halves away from zero. Values that are not finite pass through.
#include <cmath>

namespace quorvel {

inline double round_places(double x, int places) {
  double scale = 1.0;
  for (int i = 0; i < places; ++i) scale *= 10.0;
  return std::round(x * scale) / scale;
}

}  // namespace quorvel
