// clamp_unit bounds a value to [0, 1], the range of every strength, weight, threshold and
// confidence. NaN passes unchanged (every comparison with it is false), so the check that follows
// decides what a NaN means there; -0 stays -0.
//
//   clamp_unit(1.5f) == 1.0f;  clamp_unit(-2.0f) == 0.0f;  std::isnan(clamp_unit(NAN))
//   (tests/cpp/header_examples_test.cpp)
#pragma once

namespace quarndb {

constexpr float clamp_unit(float value) {
  if (value < 0.0f) return 0.0f;
  if (value > 1.0f) return 1.0f;
  return value;
}

}  // namespace quarndb
