// Runtime-absent back-end: running a session.
#include "../ort_operations.h"
#include "messages.h"

Rcpp::RObject ort_run(SEXP, Rcpp::NumericVector, std::vector<int>, std::string,
                      std::string) {
  Rcpp::stop(TESSALY_NOT_INSTALLED);
}
