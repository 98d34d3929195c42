// Two contenders timed in turns, each on its own, the order swapped every
// iteration, so that both meet the same moments of a shared machine: the
// figure is the median of the iterations' ratios, which moves far less than
// the ratio of two rows run seconds apart.
#ifndef DIBKIT_BENCH_PAIRED_H
#define DIBKIT_BENCH_PAIRED_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace benchpair {

struct Figure {
  double median = 0;        // of second's time over first's
  double spread = 0;        // the quartiles' distance, as a fraction of the median
  double firstSeconds = 0;  // the median time of each
  double secondSeconds = 0;
};

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// first and second take a std::string* for an error and return false on
// failure, which ends the benchmark with that error.
template <typename First, typename Second>
bool Pair(benchmark::State& state, First first, Second second, Figure* figure) {
  std::vector<double> ratios, firsts, seconds;
  std::string error;
  bool firstFirst = true;
  for (auto _ : state) {
    double t[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      const int who = (k == 0) == firstFirst ? 0 : 1;
      const auto a = std::chrono::steady_clock::now();
      const bool ok = who == 0 ? first(&error) : second(&error);
      t[who] = std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
      if (!ok) {
        state.SkipWithError(error.c_str());
        return false;
      }
    }
    firstFirst = !firstFirst;
    ratios.push_back(t[1] / t[0]);
    firsts.push_back(t[0]);
    seconds.push_back(t[1]);
  }
  if (ratios.empty()) return false;
  std::sort(ratios.begin(), ratios.end());
  figure->median = ratios[ratios.size() / 2];
  if (figure->median > 0) {
    figure->spread = (ratios[ratios.size() * 3 / 4] - ratios[ratios.size() / 4]) / figure->median;
  }
  figure->firstSeconds = Median(firsts);
  figure->secondSeconds = Median(seconds);
  return true;
}

}  // namespace benchpair

#endif  // DIBKIT_BENCH_PAIRED_H
