// What a model's graph says that the runtime does not report: which
// operators the top-level graph holds, the class labels its classifier
// operators and ZipMap carry, and whether it fills in missing values
// itself. predict() needs these on every call; they are read once, as the
// session is made.
#ifndef TESSALY_ORT_GRAPH_H
#define TESSALY_ORT_GRAPH_H

#include <Rcpp.h>

#include <string>

namespace tessaly {

// list(domain, op: the distinct operators of the top-level graph, as two
// character vectors; classes: a list of the distinct sets of class labels,
// as text; imputes: TRUE when an ai.onnx.ml Imputer replaces NaN).
// Read from `bytes` when it is a raw vector, else from the file at `path`
// (UTF-8), skipping weights and large attributes by their length. Bytes
// that make no sense end the reading there: what was read by then is
// given, never an error.
SEXP graph_summary(const std::string& path, SEXP bytes);

}  // namespace tessaly

#endif
