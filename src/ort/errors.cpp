// Exceptions from the runtime and the standard library as tessaly errors.
#include "api.h"

#include <new>
#include <stdexcept>
#include <system_error>

namespace tessaly {

// Called in a handler: rethrows the exception in flight. Types not caught
// here (R's interrupt, an R error in flight) leave as they are.
void rethrow_as_error() {
  try {
    throw;
  } catch (const Ort::Exception& e) {
    fail(Failure::run, "ONNX Runtime failed: %s", e.what());
  } catch (const std::bad_alloc&) {
    fail(Failure::run,
         "Out of memory. Free memory (rm() what you no longer need, then "
         "gc()), or run on smaller batches with ort_run_batches().");
  } catch (const Rcpp::not_compatible& e) {
    fail(Failure::bad_argument, "%s", e.what());
  } catch (const std::exception& e) {
    fail(Failure::run, "%s", e.what());
  }
  throw std::logic_error("unreachable");
}

}  // namespace tessaly
