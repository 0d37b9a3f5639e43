// Runtime-absent back-end: environments, sessions and their queries.
#include "../ort_operations.h"
#include "messages.h"

// Every function here throws the same Rcpp exception without reading its arguments; as it is not a
// tessaly::Error, it passes TESSALY_CATCH and END_RCPP turns it into an R error.
SEXP ort_create_env() { Rcpp::stop(TESSALY_NOT_INSTALLED); }

SEXP ort_create_session(SEXP, std::string, std::string, std::string, int, int) {
  Rcpp::stop(TESSALY_NOT_INSTALLED);
}

// No count comes back, not even 0.
int ort_session_input_count(SEXP) { Rcpp::stop(TESSALY_NOT_INSTALLED); }

int ort_session_output_count(SEXP) { Rcpp::stop(TESSALY_NOT_INSTALLED); }

std::vector<std::string> ort_session_input_names(SEXP) {
  Rcpp::stop(TESSALY_NOT_INSTALLED);
}

std::vector<std::string> ort_session_output_names(SEXP) {
  Rcpp::stop(TESSALY_NOT_INSTALLED);
}
