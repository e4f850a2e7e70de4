// The median of a benchmark's timed runs, the figure each benchmark quotes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// The middle value of v, or the mean of the two middle values when v has
// an even count; v must not be empty.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bench
