#pragma once
// The IEEE total order of f64, for comparators that must not rely on NaN.
#include <cstdint>
#include <cstring>

namespace quorvel {

// The IEEE total order of f64 (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN):
// negative, zero or positive.
inline int total_order_cmp(double a, double b) {
  int64_t x;
  int64_t y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  x ^= static_cast<int64_t>(static_cast<uint64_t>(x >> 63) >> 1);
  y ^= static_cast<int64_t>(static_cast<uint64_t>(y >> 63) >> 1);
  return (x > y) - (x < y);
}

}  // namespace quorvel
