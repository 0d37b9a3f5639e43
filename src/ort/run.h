// Running a session on a run request (request.h).
#ifndef TESSALY_ORT_RUN_H
#define TESSALY_ORT_RUN_H

#include <Rcpp.h>

namespace tessaly {

// Runs `request`, a checked run request. With `keep`, the outputs stay in
// the runtime as values, and inputs made from R data have memory of their
// own: an output the runtime makes as a view of an input would otherwise
// outlive the memory it views.
SEXP run_request(SEXP request, bool keep);

// Runs a checked run_value request: one ort_value fed to the model's only
// input, the output kept as an ort_value.
SEXP run_value(SEXP request);

}  // namespace tessaly

#endif
