#' Memory tessaly holds outside R's vectors
#'
#' Large outputs of [ort_run()] (256 kB or more of doubles or logicals) are
#' R vectors whose data live in blocks tessaly owns and reuses: a block
#' belongs to its output until R's collector frees the output, and only then
#' holds another. A loop of large outputs so touches its memory once, rather
#' than fresh memory for every output. The pool keeps as many free blocks as
#' have been alive at once, and lets them go when a session is closed and at
#' any collection tessaly did not ask for (`gc()`, say). Values made with
#' [ort_value()] live in the runtime's memory.
#'
#' R's memory tools do not see that memory: `Rprofmem()` and
#' `bench::mark()` record no allocation for a pooled output, and the figures
#' of `gc()` leave it out (`object.size()` counts an output's elements as it
#' does for any vector). `ort_memory()` gives the figures that do.
#'
#' @return A named numeric vector: `outputs` and `output_bytes`, the pooled
#'   outputs alive (those R has not collected yet among them) and the bytes
#'   they hold; `free_bytes`, what the pool keeps for the next outputs;
#'   `values` and `value_bytes`, the values alive and what they take.
#' @seealso [ort_run()], [ort_value()]
#' @examples
#' if (ort_available()) {
#'   ort_memory()
#' }
#' @export
ort_memory <- function() {
  out <- send_request(list(output_memory = NULL))
  values <- value_memory()
  c(outputs = out[["live"]], output_bytes = out[["live_bytes"]],
    free_bytes = out[["free_bytes"]], values = values[["values"]],
    value_bytes = values[["bytes"]])
}

# A collection of the young generation once the pooled outputs and kept
# values made since the last one hold 32 MB (src/ort/output_memory.h), so
# that the blocks of those dropped come back: made in R code, outside any
# routine, so that no finalizer runs inside one; reported as gcinfo() says,
# as R's own are. A call that may have made a large output or value sets
# the$collect, and the next call asks before it makes its own: the output
# it is about to replace is then the only one the collection finds alive.
collect_if_due <- function() {
  the$collect <- FALSE
  if (!send_request(list(collect = TRUE))) return(invisible())
  on.exit(send_request(list(collect = FALSE)))
  verbose <- gcinfo(FALSE)
  on.exit(gcinfo(verbose), add = TRUE)
  gc(verbose, FALSE, FALSE)
  invisible()
}

# Outputs of this many elements or more may be pooled.
pooled_length <- 32768L
