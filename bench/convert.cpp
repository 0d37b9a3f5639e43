// Converting and re-ordering 10^7 doubles into a row-major float tensor, with
// the package's own code (src/ort/convert.h and reorder.h), against a plain
// memcpy of the same bytes in the same run, on one thread and on two.
// Prints CSV rows: case, median seconds, source bytes per second.
#include "../src/ort/convert.h"
#include "../src/ort/reorder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

static double median_seconds(const std::function<void()>& work, int reps) {
  std::vector<double> times;
  work();  // warm up: first touch of every page
  for (int r = 0; r < reps; ++r) {
    auto start = std::chrono::steady_clock::now();
    work();
    auto end = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double>(end - start).count());
  }
  std::nth_element(times.begin(), times.begin() + reps / 2, times.end());
  return times[reps / 2];
}

int main() {
  const size_t n = 10000000;
  const int reps = 15;
  std::vector<double> src(n);
  for (size_t i = 0; i < n; ++i) src[i] = static_cast<double>(i % 1000) / 8;
  std::vector<float> dst(n);
  std::vector<double> copy(n);
  const double bytes = static_cast<double>(n * sizeof(double));

  std::printf("case,median_s,bytes_per_s\n");
  auto report = [&](const char* name, double s) {
    std::printf("%s,%.9g,%.6g\n", name, s, bytes / s);
  };
  report("memcpy",
         median_seconds(
             [&] { std::memcpy(copy.data(), src.data(), n * sizeof(double)); },
             reps));
  const std::vector<std::vector<int64_t>> shapes = {{2500, 4000},
                                                    {10, 20, 50, 1000}};
  const char* names[] = {"convert_rank2", "convert_rank4"};
  for (int threads : {1, 2}) {
    for (size_t k = 0; k < shapes.size(); ++k) {
      bool ok = true;
      const std::string name =
          names[k] + std::string(threads > 1 ? " on 2 threads" : "");
      report(name.c_str(), median_seconds(
                               [&] {
                                 ok = tessaly::reorder_to_float(
                                     src.data(), dst.data(), shapes[k],
                                     threads);
                               },
                               reps));
      if (!ok) return 1;
    }
  }
  return 0;
}
