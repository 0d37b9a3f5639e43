// The errors the ONNX Runtime back-end raises: a tessaly::Error (failure.h),
// signalled by the routine once every frame of the call has unwound.
#ifndef TESSALY_ORT_ERRORS_H
#define TESSALY_ORT_ERRORS_H

#include "../failure.h"

#include <Rcpp.h>

#include <string>
#include <utility>

namespace tessaly {

[[noreturn]] inline void raise(Failure kind, const std::string& message) {
  throw Error(kind, message);
}

template <typename... Args>
[[noreturn]] void fail(Failure kind, const char* format, Args&&... args) {
  raise(kind, tfm::format(format, std::forward<Args>(args)...));
}

// Whatever else an operation lets out becomes a tessaly::Error: the
// runtime's own exceptions, exhausted memory, a failed thread start. R's
// interrupts and R's own errors (a jump Rcpp carries as an exception) pass
// through as they are.
[[noreturn]] void rethrow_as_error();

// Runs an operation's body, its failures as tessaly::Error.
template <typename Body>
auto translated(Body body) -> decltype(body()) {
  try {
    return body();
  } catch (const Error&) {
    throw;
  } catch (...) {
    rethrow_as_error();
  }
}

}  // namespace tessaly

#endif
