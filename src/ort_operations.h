// The inference operations behind the eight registered routines.
//
// Implemented by the back-end: src/absent/ (refuses every call) or src/ort/
// (ONNX Runtime). The exports unit calls these and nothing else, so the two
// back-ends are interchangeable at link time. Every parameter is taken by
// value; the caller owns and releases its own copies.
#ifndef TESSALY_ORT_OPERATIONS_H
#define TESSALY_ORT_OPERATIONS_H

#include <Rcpp.h>

#include <string>
#include <vector>

std::string ort_version();

SEXP ort_create_env();

SEXP ort_create_session(SEXP env, std::string model_path,
                        std::string optimization, std::string execution_mode,
                        int intra_threads, int inter_threads);

int ort_session_input_count(SEXP session);
int ort_session_output_count(SEXP session);
std::vector<std::string> ort_session_input_names(SEXP session);
std::vector<std::string> ort_session_output_names(SEXP session);

Rcpp::RObject ort_run(SEXP session, Rcpp::NumericVector data,
                      std::vector<int> shape, std::string input_name,
                      std::string output_name);

#endif
