# Sessions that travel, fuzzed: serialized sessions truncated, restored
# sessions with bytes of their model or letters of their path and hash
# flipped, or with their fields replaced by other R values, are used. Every
# outcome must be a result or an R error of class tessaly_error (or R's own
# error from unserialize() on a truncated stream); never a crash. Memory
# must stay flat. Random bytes flipped in R's serialization format itself
# are not tried: R's unserialize() can crash on them before any package
# code runs.
#   Rscript dev/reliability/travel.R [ROUNDS]   (default 2000)
library(tessaly)
rounds <- as.integer(commandArgs(TRUE)[1])
if (is.na(rounds)) rounds <- 2000L
stopifnot(ort_available())
fixture <- function(name) normalizePath(file.path("tests", "testthat", "fixtures",
                                                   paste0(name, ".onnx")))
set.seed(11)
x <- matrix(as.numeric(1:6), 2)
sessions <- list(ort_session(fixture("matmul")),
                 ort_session(readBin(fixture("matmul"), "raw", 1e6)),
                 ort_session(fixture("matmul"), embed = TRUE))
blobs <- lapply(sessions, serialize, connection = NULL)
junk <- list(NULL, 1, "x", NA, list(), raw(3), -1L, c(a = 1L), as.raw(1:200),
             fixture("matmul"), strrep("z", 1e5), sessions[[1]]$options)

rss <- function() {
  s <- readLines("/proc/self/status")
  as.numeric(sub("VmRSS:\\s*(\\d+).*", "\\1", grep("^VmRSS", s, value = TRUE))) / 1024
}
outcomes <- c(result = 0, tessaly_error = 0, unserialize_error = 0)
bad <- character()
use <- function(s) {
  r <- tryCatch(ort_run(s, x), error = identity)
  if (!inherits(r, "error")) return("result")
  if (inherits(r, "tessaly_error")) return("tessaly_error")
  bad <<- c(bad, paste(class(r)[1], conditionMessage(r)))
  "other"
}
start <- rss()
for (i in seq_len(rounds)) {
  blob <- blobs[[sample(length(blobs), 1)]]
  kind <- i %% 3
  if (kind == 0) blob <- blob[seq_len(sample(length(blob), 1))]
  s <- tryCatch(unserialize(blob), error = function(e) NULL)
  if (is.null(s) || !inherits(s, "ort_session") || !is.environment(s)) {
    outcomes["unserialize_error"] <- outcomes["unserialize_error"] + 1
    next
  }
  if (kind == 1) {
    if (!is.null(s$bytes)) {
      at <- sample(length(s$bytes), sample(1:8, 1))
      s$bytes[at] <- as.raw(sample(0:255, length(at), TRUE))
    } else {
      for (field in c("model", "hash")) {
        text <- strsplit(s[[field]], "")[[1]]
        text[sample(length(text), 1)] <- sample(letters, 1)
        s[[field]] <- paste(text, collapse = "")
      }
    }
  } else if (kind == 2) {
    field <- sample(c("model", "bytes", "hash", "label", "options", "owner",
                      "pid", "handle", "closed", "inputs", "outputs"), 1)
    assign(field, junk[[sample(length(junk), 1)]], envir = s)
    if (runif(1) < 0.5 && is.list(s$options) && length(names(s$options))) {
      s$options[[sample(names(s$options), 1)]] <- junk[[sample(length(junk), 1)]]
    }
  }
  # Keep the runtime quiet, and its files out of the tree, whatever the
  # tampering left.
  if (is.list(s$options)) {
    if (is.integer(s$options$log_level)) s$options$log_level <- 4L
    if (is.character(s$options$profile)) s$options["profile"] <- list(NULL)
    if (is.character(s$options$optimized_model)) s$options["optimized_model"] <- list(NULL)
  }
  o <- use(s)
  if (o %in% names(outcomes)) outcomes[o] <- outcomes[o] + 1
  if (i %% 500 == 0) invisible(gc())
}
invisible(gc())
cat(sprintf("travel: %d rounds: %s; RSS %.1f -> %.1f MB\n", rounds,
            paste(names(outcomes), outcomes, sep = " ", collapse = ", "),
            start, rss()))
if (length(bad)) {
  cat("errors of other classes:\n", paste(unique(bad), collapse = "\n"), "\n")
  quit(status = 1)
}
