// Memory for large outputs that tessaly reuses, by R's API.
//
// A large output is an R vector of an ALTREP class whose data is a block
// tessaly owns. The block belongs to that vector until R's collector frees
// the vector: only then does it go back to the pool, and only then may it
// hold another output, so nothing R code can reach is ever written by
// tessaly after the output is made. The vector itself behaves as any R
// vector: R writes into it in place where its own rules allow (the block is
// the vector's), duplicate() and serialize() make ordinary vectors of its
// contents, and a forked child reads its copy.
//
// R's collector does not count a block, so left alone it would collect too
// rarely for blocks to come back: once the pooled outputs made since the
// last collection hold more than 32 MB, the R code that made them asks R
// for a collection of its young objects (collect_if_due() in R/memory.R):
// in R code, once the routine has returned, so that no finalizer runs
// inside a routine. Reused blocks are why a loop of
// large outputs costs no fresh pages: the memory is touched once.
//
// The output alive at each such collection moves to an older generation,
// which R collects about once in twenty: a loop so keeps some twenty
// outputs in flight, and the pool keeps as many free blocks as have been
// alive at once (at least 32 MB), so that the loop needs no new block once
// it has run a while. It frees every free block when a session is closed,
// and, at a collection it did not ask for (the user's gc(), or R's own),
// those that were free before it.
#ifndef TESSALY_ORT_OUTPUT_MEMORY_H
#define TESSALY_ORT_OUTPUT_MEMORY_H

#include <Rcpp.h>

namespace tessaly {

// Whether an output of `type` and `n` elements is made in pooled memory:
// doubles and logicals of kPooledBytes or more. Smaller outputs gain
// nothing and keep R's own allocation.
bool pooled_output(SEXPTYPE type, R_xlen_t n);

// A new vector of `type` (REALSXP or LGLSXP) and length n over a pooled
// block, its contents unset; nullptr when no block can be had.
SEXP pooled_vector(SEXPTYPE type, R_xlen_t n);

// Whether a young collection is due (see above); when it is, the blocks
// that come back until end_collection() are the pool's to keep.
bool begin_collection();
void end_collection();

// Counts `bytes` of other memory R does not see (a value kept in the
// runtime) toward the next young collection.
void count_unseen(double bytes);

// Frees every free block now.
void release_free_blocks();

// c(live = <pooled outputs alive>, live_bytes, free = <free blocks>,
// free_bytes, blocks = <blocks allocated so far>): for tests and
// benchmarks.
SEXP output_memory();

}  // namespace tessaly

#endif
