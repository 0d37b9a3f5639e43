// Memory for large outputs: R vectors whose data lives in blocks that have
// been written before, so that making one costs no page faults.
//
// A fresh R vector of a megabyte or more comes from malloc, which hands
// such blocks back to the system when they are freed; each new one is then
// faulted in again, a page at a time, as it is first written. Here large
// numeric and logical outputs are made with R's allocVector3() and a
// custom allocator whose blocks go back to a small cache when R frees the
// vector, and come out again for the next output of about the same size.
//
// R 4.2 does not count a vector made with a custom allocator towards its
// collection trigger (memory.c, allocVector3: `if (!allocator)
// R_LargeVallocSize += size;`). So outputs are tallied for R by ordinary R
// vectors that nothing holds, each counting 32 MB of outputs, made as the
// outputs it counts begin: R counts a tally as a young allocation until its
// next collection frees it, and so collects, generationally and by its own
// rules, about as often as it would for ordinary outputs. No R code runs
// here: collections R starts inside an allocation run no finalizers. The
// library stays loaded until the process ends once it has made such a
// vector, since R frees the vector by calling into it, possibly after the
// package is unloaded.
#ifndef TESSALY_ORT_ALLOC_H
#define TESSALY_ORT_ALLOC_H

#include <Rcpp.h>

namespace tessaly {

// A new R vector of `type` and length n, its contents unset (a character
// vector's are ""), with `dims` (of `rank` entries, each an int) as its dim
// attribute when there are two or more: made in one protected region.
// Large numeric and logical ones come from the cache of touched blocks; the
// rest, and any other type, from R's own allocVector().
SEXP alloc_output(SEXPTYPE type, R_xlen_t n, const int64_t* dims = nullptr,
                  size_t rank = 0);

}  // namespace tessaly

#endif
