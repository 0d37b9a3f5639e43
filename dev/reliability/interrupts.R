# Interrupts in a loop: SIGINT at a random moment of a long run, again and
# again. Every run must end as R's interrupt (or complete, when the signal
# comes late), the session must stay usable, and memory must stay flat.
#   Rscript dev/reliability/interrupts.R [ROUNDS]   (default 100)
library(tessaly)
rounds <- as.integer(commandArgs(TRUE)[1])
if (is.na(rounds)) rounds <- 100L
stopifnot(ort_available())
set.seed(5)
chain <- normalizePath(file.path("tests", "testthat", "fixtures", "chain.onnx"))
s <- ort_session(chain, intra_threads = 1)
x <- matrix(1, 1024, 512)
small <- matrix(2, 3, 512)
rss <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("VmRSS:\\s*(\\d+).*", "\\1", grep("^VmRSS", s, value = TRUE))) / 1024
}
outcomes <- c(interrupted = 0, completed = 0)
latency <- numeric()
invisible(ort_run(s, small))
start <- rss()
for (i in seq_len(rounds)) {
  delay <- runif(1, 0.02, 0.6)
  sent <- NA
  outcome <- tryCatch({
    system(sprintf("(sleep %.3f; kill -INT %d) &", delay, Sys.getpid()))
    t0 <- Sys.time()
    r <- tryCatch(ort_run(s, x), interrupt = function(e) {
      latency <<- c(latency, as.numeric(Sys.time() - t0) - delay)
      "interrupted"
    })
    # A signal that comes after the run must not end this script.
    Sys.sleep(delay + 0.1)
    if (is.character(r)) r else "completed"
  }, interrupt = function(e) "completed")
  outcomes[outcome] <- outcomes[outcome] + 1
  stopifnot(identical(ort_run(s, small), small))
}
invisible(gc())
cat(sprintf(paste0("interrupts: %d rounds: %d interrupted, %d completed; ",
                   "signal to R's interrupt: median %.0f ms, max %.0f ms; ",
                   "RSS %.1f -> %.1f MB\n"),
            rounds, outcomes[["interrupted"]], outcomes[["completed"]],
            1000 * median(latency), 1000 * max(latency), start, rss()))
