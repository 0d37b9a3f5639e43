// Splitting a conversion over threads. The workers touch raw memory only,
// never R: every pointer they use is taken on R's thread before they start,
// and every error is reported there after they finish, exceptions included
// (one escaping a thread's function would end the process).
#ifndef TESSALY_ORT_PARALLEL_H
#define TESSALY_ORT_PARALLEL_H

#include "interrupt.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace tessaly {

// Starting a thread costs about as much as converting this many elements
// here; fewer per thread gain nothing.
constexpr int64_t kElementsPerThread = int64_t{1} << 18;

inline int64_t element_count(const std::vector<int64_t>& dims) {
  int64_t n = 1;
  for (int64_t d : dims) n *= d;
  return n;
}

// Calls work(part, parts) once for each part of `parts`: `threads` of them,
// or fewer when `n` elements do not keep that many busy. Part 0 runs on the
// calling thread, the others on threads started for the call (or on the
// calling thread, should none be had). True when every part returned true.
// An exception from any part is raised here once every part has finished.
template <typename Work>
bool in_parts(int64_t n, int threads, Work work) {
  const int64_t parts =
      std::min<int64_t>(std::max(threads, 1), n / kElementsPerThread);
  if (parts <= 1) return work(0, 1);
  std::vector<char> ok(static_cast<size_t>(parts), 0);
  std::vector<std::exception_ptr> errors(static_cast<size_t>(parts));
  auto one = [&ok, &errors, &work, parts](int64_t p) {
    try {
      ok[p] = work(p, parts);
    } catch (...) {
      errors[p] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(parts - 1));
  {
    InterruptsBlocked blocked;  // the workers inherit it
    for (int64_t p = 1; p < parts; ++p) {
      try {
        workers.emplace_back(one, p);
      } catch (const std::system_error&) {
        one(p);
      }
    }
  }
  one(0);
  for (std::thread& t : workers) t.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  return std::all_of(ok.begin(), ok.end(), [](char k) { return k != 0; });
}

}  // namespace tessaly

#endif
