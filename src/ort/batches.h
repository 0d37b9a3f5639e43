// Running a model over a large input in batches: the routine's side of
// ort_run_batches().
//
// A run request with two more fields (see run.cpp),
//   list(session, feeds, shapes, outputs, integer64,
//        rows = c(first, count), bound = <NULL or a binder>)
// runs rows [first, first + count) of every feed, cut inside the conversion
// from the caller's own values, and binds its outputs to those of the
// batches before it: of every row of the feeds, or with rows = c(first,
// count, from, to) of rows [from, to). Each output is one R vector, made for
// every row at the first batch and filled batch by batch while a binder
// holds it: an external pointer that R code cannot look into. A batch
// before the last returns the binder, which the next batch is given (the
// batches come in order); the last returns the named list of outputs and
// the binder lets go of them, so that no value R code can see is written
// into. A batch whose
// outputs cannot be bound (without the batch's rows first, or with other
// dims after them than the first batch's) returns c(output, why) instead,
// having written nothing; R makes that the error.
//
// Two more requests serve the batches sent to workers:
//   list(cut = <named list of feeds>, rows = c(first, count))
// returns those rows of every feed as new R values, and
//   list(bind = <list of named lists of outputs>, rows = <rows of each>)
// binds such parts, each what a run in batches returns, as the batches of
// one run are bound.
#ifndef TESSALY_ORT_BATCHES_H
#define TESSALY_ORT_BATCHES_H

#include "handles.h"
#include "reorder.h"

#include <string>
#include <vector>

namespace tessaly {

// One batch of a run request: its rows, and the binder of the batches
// before it (R_NilValue for the first).
class Batch {
 public:
  Batch(SEXP rows, SEXP bound);
  // Rows [first, first + count) of a run of `total`, known already.
  Batch(int64_t first, int64_t count, int64_t total, SEXP bound);

  // For a feed of `dims` (its rows first) to input `io`, the rows to
  // convert (see reorder.h; the whole value when the batch is all of it),
  // with dims[0] made the batch's count, which must be the rows `io` takes
  // if it fixes them. Every feed must have the same rows.
  Rows cut(const IoInfo& io, std::vector<int64_t>& dims,
           const std::string& where);

  // Binds `outputs`, the batch's named list of outputs: the binder, the
  // outputs of every row once this is the last batch, or c(output, why).
  SEXP bind(SEXP outputs);

 private:
  int64_t first_ = 0;
  int64_t count_ = 0;
  int64_t total_ = -1;  // the feeds' rows, once known
  int64_t from_ = 0;    // the rows the run binds, [from_, to_)
  int64_t to_ = -1;     // (-1: up to the feeds' last)
  SEXP bound_ = R_NilValue;
};

SEXP cut_request(SEXP request);
SEXP bind_request(SEXP request);

}  // namespace tessaly

#endif
