# Loops that feed a model's output back to it, with that state kept in the
# runtime as an ort_value against the same loop on R arrays, which converts
# the state from float to double and back, and re-orders it, every step.
#
#   R_LIBS=<library with tessaly built against ONNX Runtime> \
#     Rscript --vanilla bench/values.R > bench/results/values.csv
#
# Two loops, on models written here with the tests' ONNX writer:
#   "state"    state_out = state * 0.5 + 1 on a [1, 1048576] float state,
#              STEPS steps a block;
#   "kv cache" a decoder's key/value caches, a key and a value for each of
#              four layers: present = Concat(past, new) along the sequence
#              axis of each [1, 8, t, 64] cache, t growing by one a step from
#              1, KV_STEPS steps a block (t = 257 at the end: a million
#              floats in all).
# Each round runs a block of each contender ("arrays", "values"), in an
# order that turns round by round, after a warm-up block of each; the CSV
# has one row per block: loop, contender, round, cpu_s (process CPU time,
# user and system, every thread), steps. The sessions have one intra-op and
# one inter-op thread. A final check compares the two loops' last states.
suppressPackageStartupMessages(library(tessaly))
source("tests/testthat/helper-onnx-writer.R")

scale <- as.numeric(Sys.getenv("BENCH_SCALE", "1"))
ROUNDS <- max(3L, round(15 * scale))
STEPS <- 100L
KV_STEPS <- 256L
WIDTH <- 1048576L
HEADS <- 8L
HEAD_DIM <- 64L

write_model <- function(bytes) {
  path <- tempfile(fileext = ".onnx")
  writeBin(bytes, path)
  ort_session(path, intra_threads = 1, inter_threads = 1)
}

state_model <- write_model(onnx_model(
  list(float_constant("a", 0.5), float_constant("b", 1),
       node("Mul", c("state", "a"), "scaled"),
       node("Add", c("scaled", "b"), "state_out")),
  list(value_info("state", tensor_type("float", c(1, WIDTH)))),
  list(value_info("state_out", tensor_type("float", c(1, WIDTH))))))

# Eight caches (a key and a value for each of four layers), each
# [1, heads, t, head_dim], and the new step's rows for each.
caches <- paste0(rep(c("k", "v"), 4), rep(0:3, each = 2))
kv_model <- write_model(onnx_model(
  lapply(caches, function(c) {
    node("Concat", c(paste0("past_", c), paste0("new_", c)),
         paste0("present_", c), list(attr_int("axis", 2)))
  }),
  c(lapply(caches, function(c) {
      value_info(paste0("past_", c),
                 tensor_type("float", list(1, HEADS, "t", HEAD_DIM)))
    }),
    lapply(caches, function(c) {
      value_info(paste0("new_", c),
                 tensor_type("float", c(1, HEADS, 1, HEAD_DIM)))
    })),
  lapply(caches, function(c) {
    value_info(paste0("present_", c),
               tensor_type("float", list(1, HEADS, "t1", HEAD_DIM)))
  })))

start_state <- matrix(0, 1, WIDTH)
# Whole multiples of 1/8: exact in float, so both loops hold the same
# caches.
steps_new <- lapply(seq_len(KV_STEPS), function(i) {
  rows <- lapply(seq_along(caches), function(j) {
    array((seq_len(HEADS * HEAD_DIM) + i + j) %% 64 / 8,
          c(1, HEADS, 1, HEAD_DIM))
  })
  stats::setNames(rows, paste0("new_", caches))
})
start_past <- stats::setNames(
  rep(list(array(0, c(1, HEADS, 1, HEAD_DIM))), length(caches)),
  paste0("past_", caches))
past_names <- names(start_past)

loops <- list(
  state = list(
    arrays = function() {
      state <- start_state
      for (i in seq_len(STEPS)) {
        state <- ort_run(state_model, list(state = state))$state_out
      }
      state
    },
    values = function() {
      state <- ort_value(start_state, type = "float")
      for (i in seq_len(STEPS)) {
        state <- ort_run(state_model, list(state = state),
                         as = "value")$state_out
      }
      as.array(state)
    }),
  `kv cache` = list(
    arrays = function() {
      past <- start_past
      for (i in seq_len(KV_STEPS)) {
        present <- ort_run(kv_model, c(past, steps_new[[i]]))
        past <- stats::setNames(present, past_names)
      }
      past
    },
    values = function() {
      past <- lapply(start_past, ort_value, type = "float")
      for (i in seq_len(KV_STEPS)) {
        present <- ort_run(kv_model, c(past, steps_new[[i]]), as = "value")
        past <- stats::setNames(present, past_names)
      }
      lapply(past, as.array)
    })
)

cpu <- function(f) {
  t <- proc.time()
  f()
  d <- proc.time() - t
  d[["user.self"]] + d[["sys.self"]]
}

results <- list()
for (loop in names(loops)) {
  contenders <- loops[[loop]]
  last <- lapply(contenders, function(f) f())  # warm-up, and the check
  if (!identical(last$arrays, last$values)) {
    stop("the ", loop, " loop ends in another state with values than with arrays")
  }
  steps <- if (loop == "state") STEPS else KV_STEPS
  for (round in seq_len(ROUNDS)) {
    order <- names(contenders)
    if (round %% 2L == 0L) order <- rev(order)
    for (who in order) {
      results[[length(results) + 1L]] <- data.frame(
        loop = loop, contender = who, round = round,
        cpu_s = cpu(contenders[[who]]), steps = steps)
    }
  }
}
utils::write.csv(do.call(rbind, results), stdout(), row.names = FALSE)
