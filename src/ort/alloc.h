// Memory for outputs: R's own vectors, made by R's API, so that R counts
// every byte an output takes, collects by its own rules, and gives the
// memory back when the output is gone.
#ifndef TESSALY_ORT_ALLOC_H
#define TESSALY_ORT_ALLOC_H

#include <Rcpp.h>

#include <string>

namespace tessaly {

// A new R vector of `type` and length n for output `name`, its contents
// unset (a character vector's are ""), with `dims` (of `rank` entries, each
// an int) as its dim attribute when there are two or more: made in one
// protected region. A vector R cannot allocate is a tessaly error that
// names the output and its size, not R's own error.
SEXP alloc_output(SEXPTYPE type, R_xlen_t n, const std::string& name,
                  const int64_t* dims = nullptr, size_t rank = 0);

}  // namespace tessaly

#endif
