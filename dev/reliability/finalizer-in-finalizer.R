# A session made inside a finalizer while the next finalizer in R's list is
# also due is never freed: R 4.2.2's RunFinalizers() unlinks a due entry
# at the front of its list by moving the list's head past it, which cuts
# off the entries a finalizer registered meanwhile (new ones go to the
# head): the new session's finalizer never runs. Shows the loss as resident memory
# (about 0.1 MB a session); without the second finalizer it stays flat.
# The fuzzer's re-entrant part makes sessions inside finalizers, so valgrind
# lists such sessions as lost (allocated in make_handle(), handles.cpp).
#
#   Rscript dev/reliability/finalizer-in-finalizer.R
suppressPackageStartupMessages(library(tessaly))
model <- "tests/testthat/fixtures/identity_double.onnx"
rss <- function() {
  line <- grep("^VmRSS", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
round_of <- function(with_neighbour) {
  if (with_neighbour) {
    n <- new.env()
    reg.finalizer(n, function(e) NULL)
  }
  e <- new.env()
  reg.finalizer(e, function(e) {
    s <- ort_session(model, intra_threads = 1, inter_threads = 1)
    ort_run(s, c(1, 2))
    NULL
  })
  rm(e)
  if (with_neighbour) rm(n)
  invisible(gc())
  invisible(gc())
}
for (w in c(FALSE, TRUE)) {
  for (i in 1:20) round_of(w)
  before <- rss()
  for (i in 1:300) round_of(w)
  invisible(gc())
  cat(sprintf("next finalizer also due: %s; RSS %.1f -> %.1f MB over 300 rounds\n",
              w, before, rss()))
}
