# Interrupts in a loop: SIGINT at a random moment of a long run, again and
# again. Every run must end as R's interrupt (or complete, when the signal
# comes late), the session must stay usable, and memory must stay flat.
# Then SIGINT while a model loads (the optimiser computing large constants
# for a minute or more): each must give R back within a second or so.
#   Rscript dev/reliability/interrupts.R [ROUNDS] [load]   (default 100)
# With `load`, two busy loops per core run for the duration: no signal may
# be lost however late R's thread gets the processor.
#
# The signal is sent by `(sleep T; kill -INT pid) &`, which returns at once.
# Not by system("sleep T; kill -INT pid", wait = FALSE): R runs that as
# `sh -c "sleep T; kill -INT pid &"`, which waits T seconds in system(),
# and system() ignores SIGINT until it returns, so a kill that gets there
# first is lost (under load, about one in ten, with or without tessaly).
library(tessaly)
args <- commandArgs(TRUE)
rounds <- as.integer(args[1])
if (is.na(rounds)) rounds <- 100L
stopifnot(ort_available())
if ("load" %in% args) {
  cores <- parallel::detectCores()
  busy <- vapply(seq_len(2 * cores), function(i) {
    as.integer(system("yes > /dev/null & echo $!", intern = TRUE))
  }, integer(1))
  reg.finalizer(environment(), function(e) tools::pskill(busy), onexit = TRUE)
}
set.seed(5)
chain <- normalizePath(file.path("tests", "testthat", "fixtures", "chain.onnx"))
s <- ort_session(chain, intra_threads = 1)
x <- matrix(1, 1024, 512)
small <- matrix(2, 3, 512)
rss <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("VmRSS:\\s*(\\d+).*", "\\1", grep("^VmRSS", s, value = TRUE))) / 1024
}
interrupt_in <- function(delay) {
  system(sprintf("(sleep %.3f; kill -INT %d) &", delay, Sys.getpid()))
}
outcomes <- c(interrupted = 0, completed = 0)
latency <- numeric()
invisible(ort_run(s, small))
start <- rss()
for (i in seq_len(rounds)) {
  delay <- runif(1, 0.02, 0.6)
  outcome <- tryCatch({
    interrupt_in(delay)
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

# A model of 1 kB whose 25 products of 3000 x 3000 zeros the optimiser
# computes as it loads it, in half a minute or more. Each interrupted load
# goes on in the background (a core, 100 MB) until it is over, and R waits
# for it when it ends: a few rounds only.
source("dev/reliability/models.R")
shape <- pb_cat(pb_field(1, 2), pb_field(2, onnx_type[["int64"]]),
                pb_field(9, writeBin(c(3000L, 0L, 3000L, 0L), raw(),
                                     endian = "little")))
slow <- onnx_model(
  c(list(node("Constant", character(), "shape",
              list(attr_tensor("value", shape))),
         node("ConstantOfShape", "shape", "m0")),
    lapply(1:25, function(i) {
      node("MatMul", c(paste0("m", i - 1), "m0"), paste0("m", i))
    }),
    list(node("ReduceSum", "m25", "y"))),
  list(), list(value_info("y", tensor_type("float"))))
loads <- min(rounds, 3L)
waits <- numeric()
for (i in seq_len(loads)) {
  interrupt_in(0.5)
  t0 <- Sys.time()
  r <- tryCatch(ort_session(slow), interrupt = function(e) "interrupted")
  stopifnot(identical(r, "interrupted"))
  waits <- c(waits, as.numeric(Sys.time() - t0) - 0.5)
}
cat(sprintf("loads: %d interrupted; signal to R's interrupt: max %.0f ms\n",
            loads, 1000 * max(waits)))
if (exists("busy")) tools::pskill(busy)
