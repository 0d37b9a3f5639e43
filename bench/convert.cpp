// Converting and re-ordering 10^7 doubles into a row-major float tensor, with
// the package's own code (src/ort/convert.h and reorder.h), against a plain
// memcpy of the same bytes in the same run, on one thread and on two.
// Prints CSV rows: case, median seconds, source bytes per second.
//
//   convert --reorder
//     a 1000 x 1000 and a 256 x 512 R matrix of doubles into a row-major
//     float tensor and back (reorder_to_float, reorder_from_float, one
//     thread), against a plain loop converting in the same order each way
//     and a memcpy of the doubles, the cases taken in turn REORDER_ROUNDS
//     times. Prints CSV rows: shape, case, median seconds over the rounds.
#include "../src/ort/convert.h"
#include "../src/ort/reorder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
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

// Each case of each shape once a round, in turn, the order turned by one
// every round.
static int reorder_cases() {
  constexpr int rounds = 201;
  struct Shape {
    const char* name;
    int64_t rows, cols;
  };
  const Shape shapes[] = {{"1000x1000", 1000, 1000}, {"256x512", 256, 512}};
  std::printf("shape,case,median_s\n");
  for (const Shape& shape : shapes) {
    const size_t n = static_cast<size_t>(shape.rows * shape.cols);
    std::vector<double> src(n), back(n), copy(n);
    for (size_t i = 0; i < n; ++i) src[i] = static_cast<double>(i % 1000) / 8;
    std::vector<float> tensor(n);
    const std::vector<int64_t> dims = {shape.rows, shape.cols};
    const std::vector<int64_t> rev = {shape.cols, shape.rows};
    bool ok = true;
    std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"to float: reorder",
         [&] {
           ok &= tessaly::reorder_to_float(src.data(), tensor.data(), dims, 1);
         }},
        {"to float: plain loop",
         [&] {
           const double* from = src.data();
           float* to = tensor.data();
           for (size_t i = 0; i < n; ++i) to[i] = static_cast<float>(from[i]);
         }},
        {"back: reorder",
         [&] {
           tessaly::reorder_from_float(tensor.data(), back.data(), rev, 1);
         }},
        {"back: plain loop",
         [&] {
           const float* from = tensor.data();
           double* to = back.data();
           for (size_t i = 0; i < n; ++i) to[i] = from[i];
         }},
        {"memcpy of the doubles",
         [&] { std::memcpy(copy.data(), src.data(), n * sizeof(double)); }},
    };
    const size_t k = cases.size();
    std::vector<std::vector<double>> times(k);
    for (auto& c : cases) c.second();  // first touch of every page
    for (int r = 0; r < rounds; ++r) {
      for (size_t j = 0; j < k; ++j) {
        const size_t c = (j + static_cast<size_t>(r)) % k;
        auto start = std::chrono::steady_clock::now();
        cases[c].second();
        auto end = std::chrono::steady_clock::now();
        times[c].push_back(std::chrono::duration<double>(end - start).count());
      }
    }
    // The round trip gives the doubles back: every value is a float.
    cases[0].second();
    cases[2].second();
    if (!ok || back != src) return 1;
    for (size_t c = 0; c < k; ++c) {
      std::nth_element(times[c].begin(), times[c].begin() + rounds / 2,
                       times[c].end());
      std::printf("%s,%s,%.9g\n", shape.name, cases[c].first,
                  times[c][rounds / 2]);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--reorder") == 0) {
    return reorder_cases();
  }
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
