// Runtime-absent back-end: the runtime's version.
#include "../ort_operations.h"
#include "messages.h"

std::string ort_version() { Rcpp::stop(TESSALY_VERSION_UNAVAILABLE); }
