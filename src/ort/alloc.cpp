// Outputs as R vectors (see alloc.h).
#include "alloc.h"

#include "rvalue.h"

namespace tessaly {

SEXP alloc_output(SEXPTYPE type, R_xlen_t n, const int64_t* dims,
                  size_t rank) {
  // One protected region for the vector and its dims: each region costs R a
  // context and an unwind token, which for a small output are much of the
  // call.
  return r::guarded([&] {
    SEXP out = PROTECT(Rf_allocVector(type, n));
    if (rank >= 2) {
      SEXP dim = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(rank));
      int* to = INTEGER(dim);
      for (size_t i = 0; i < rank; ++i) to[i] = static_cast<int>(dims[i]);
      Rf_dimgets(out, dim);  // what setAttrib() does for dim, less its checks
    }
    UNPROTECT(1);
    return out;
  });
}

}  // namespace tessaly
