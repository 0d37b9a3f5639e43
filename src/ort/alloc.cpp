// Outputs as R vectors (see alloc.h).
#include "alloc.h"

#include "dims.h"
#include "handles.h"
#include "output_memory.h"
#include "r_api.h"

#include <cstdio>
#include <cstring>

namespace tessaly {

namespace {

// Outputs of this size or more are allocated under R's error handler, which
// catches R's "cannot allocate vector" so that the output can be named. The
// handler is an R-level tryCatch, about 12 us, as much as a small model's
// whole run and a few percent of converting a 1 MB output: below this size
// an allocation fails only where R has no memory left for anything, and
// R's own error says so.
constexpr double kCaughtBytes = 1024.0 * 1024.0;

struct Allocation {
  SEXPTYPE type;
  R_xlen_t n;
  const int64_t* dims;
  size_t rank;
  bool failed = false;
  char reason[200] = "";  // R's message if ASCII, copied without allocating
};

// Sets `out`'s dim attribute to `dims` when there are two or more; inside a
// protected region, `out` protected.
void set_dims(SEXP out, const int64_t* dims, size_t rank) {
  if (rank < 2) return;
  SEXP dim = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(rank));
  int* to = INTEGER(dim);
  for (size_t i = 0; i < rank; ++i) to[i] = static_cast<int>(dims[i]);
  Rf_dimgets(out, dim);  // what setAttrib() does for dim, less its checks
}

SEXP make(void* data) {
  const Allocation& a = *static_cast<Allocation*>(data);
  // One protected region for the vector and its dims: each region costs R a
  // context and an unwind token, which for a small output are much of the
  // call.
  SEXP out = PROTECT(Rf_allocVector(a.type, a.n));
  set_dims(out, a.dims, a.rank);
  UNPROTECT(1);
  return out;
}

SEXP refused(SEXP condition, void* data) {
  Allocation& a = *static_cast<Allocation*>(data);
  a.failed = true;
  if (TYPEOF(condition) == VECSXP && XLENGTH(condition) > 0) {
    SEXP message = VECTOR_ELT(condition, 0);
    if (TYPEOF(message) == STRSXP && XLENGTH(message) > 0) {
      std::snprintf(a.reason, sizeof a.reason, "%s",
                    CHAR(STRING_ELT(message, 0)));
    }
    // Ours are UTF-8, R's in the locale's encoding.
    for (const char* c = a.reason; *c; ++c) {
      if (static_cast<unsigned char>(*c) >= 0x80) a.reason[0] = '\0';
    }
  }
  return R_NilValue;
}

double element_bytes(SEXPTYPE type) {
  switch (type) {
    case INTSXP:
    case LGLSXP: return sizeof(int);
    case STRSXP:
    case VECSXP: return sizeof(SEXP);
    default: return sizeof(double);
  }
}

const char* element_kind(SEXPTYPE type) {
  switch (type) {
    case LGLSXP: return "logicals";
    case STRSXP: return "strings";
    default: return "doubles";
  }
}

// "915.5 MB", counted as R counts them.
std::string size_text(double bytes) {
  char text[32];
  if (bytes >= 1024.0 * 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f GB",
                  bytes / (1024.0 * 1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024.0 * 1024.0));
  }
  return text;
}

}  // namespace

SEXP alloc_output(SEXPTYPE type, R_xlen_t n, const std::string& name,
                  const int64_t* dims, size_t rank) {
  if (pooled_output(type, n)) {
    if (SEXP out = pooled_vector(type, n)) {
      Rcpp::Shield<SEXP> held(out);
      r::guarded([&] {
        set_dims(out, dims, rank);
        return R_NilValue;
      });
      return out;
    }
  }
  Allocation a{type, n, dims, rank};
  const double bytes = static_cast<double>(n) * element_bytes(type);
  if (bytes < kCaughtBytes) return r::guarded([&] { return make(&a); });
  SEXP out = r::guarded([&] { return R_tryCatchError(make, &a, refused, &a); });
  if (a.failed) {
    std::vector<int64_t> shape(dims, dims + rank);
    if (rank == 0) shape.assign(1, n);
    fail(Failure::run,
         "Output \"%s\" (dims %s, %s values) needs %s as an R vector of %s, "
         "and R could not allocate it (%s). Run on smaller batches with "
         "ort_run_batches(), ask only for the outputs you need with "
         "`output`, or free memory (rm() what you no longer need, then "
         "gc()).",
         name, dims_text(shape), std::to_string(static_cast<long long>(n)),
         size_text(bytes), element_kind(type),
         a.reason[0] ? a.reason : "R gave no reason");
  }
  return out;
}

}  // namespace tessaly
