// The errors the ONNX Runtime back-end raises. Each reaches R as a condition
// whose classes are one specific kind, then "tessaly_error", "error" and
// "condition": the same taxonomy the package's R code uses, so one
// tryCatch(tessaly_error = ) catches whatever side noticed the problem.
#ifndef TESSALY_ORT_ERRORS_H
#define TESSALY_ORT_ERRORS_H

#include <Rcpp.h>

#include <string>
#include <utility>

namespace tessaly {

enum class Failure {
  bad_argument,  // a request or option that is not what the routine takes
  model,         // a model that cannot be loaded or queried
  input,         // a value that cannot feed the input it is given to
  output,        // an output that cannot come back to R as asked
  run            // the runtime refused or failed the run
};

// Signals the condition through R's stop() under R's unwind protection: R's
// error exit becomes a C++ exception that unwinds every frame between here
// and the routine's shell, which resumes R's exit once all is undone. No
// code between the two may catch (...).
[[noreturn]] void raise(Failure kind, const std::string& message);

template <typename... Args>
[[noreturn]] void fail(Failure kind, const char* format, Args&&... args) {
  raise(kind, tfm::format(format, std::forward<Args>(args)...));
}

}  // namespace tessaly

#endif
