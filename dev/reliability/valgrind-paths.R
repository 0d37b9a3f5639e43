# The run paths of named feeds, for valgrind: several feeds and outputs,
# texts in and out, 64-bit integers, float16 and bfloat16, sequences and
# maps out, sessions from bytes, and every kind of error the library raises
# from C++ (R's stop() evaluated under unwind protection, which must undo
# every C++ frame it leaves). Each path runs `rounds` times, so a leak on a
# path shows as blocks lost that many times over.
#
#   R -d "valgrind --leak-check=full --show-leak-kinds=definite" --vanilla \
#     -s -f dev/reliability/valgrind-paths.R
#   Rscript dev/reliability/valgrind-summary.R <log> paths
suppressPackageStartupMessages(library(tessaly))
source("dev/reliability/models.R")
stopifnot(ort_available())
rounds <- 5
fixture <- function(name) file.path("tests/testthat/fixtures", paste0(name, ".onnx"))
session <- function(model) ort_session(model, intra_threads = 1, inter_threads = 1)
built <- reliability_models()

text <- session(fixture("text3"))
ids <- matrix(c(101, 7592, 102, 101, 2088, 102), 2, byrow = TRUE)
feeds <- list(input_ids = ids, attention_mask = ids * 0 + 1,
              token_type_ids = ids * 0)
big <- bit64::as.integer64("4611686018427387905")
runs <- list(
  list(text, feeds), list(text, feeds, int64 = "integer64"),
  list(session(fixture("classifier_zipmap")), list(X = diag(3) * 3)),
  list(session(fixture("classifier")), list(X = diag(3) * 3)),
  list(session(fixture("string_in_out")), list(words = c("cat", "\u00e9t\u00e9"))),
  list(session(fixture("label_encoder")), factor(c("dog", "cow"))),
  list(session(fixture("half")), list(x = matrix(1:6 / 4, 2))),
  list(session(fixture("bfloat16")), list(x = matrix(1:6 / 4, 2))),
  list(session(fixture("to_bfloat16")), matrix(1:6 / 3, 2)),
  list(session(fixture("sequence_out")), list(x = matrix(1:6, 3))),
  list(session(fixture("scalar")), list(s = 2, v = 1, m = diag(2))),
  list(session(fixture("identity_int64")), big, int64 = "integer64"),
  list(session(built$int_keys), list(p = matrix(c(0.25, 0.75), 1)))
)

# Each ends in an error the library raises from C++.
i64 <- runs[[12]][[1]]
failing <- list(
  function() ort_run(text, feeds[-2]),
  function() ort_run(text, c(feeds, list(extra = 1))),
  function() ort_run(text, replace(feeds, 1, list(ids * NA))),
  function() ort_run(text, replace(feeds, 2, list(matrix(1, 2, 4)))),
  function() ort_run(text, feeds, output = "nope"),
  function() ort_run(i64, big),
  function() .Call(tessaly:::`_tessaly_ort_run`,
                   unserialize(serialize(text$handle, NULL)), 1, 1L, "x", "y"),
  function() { closed <- session(fixture("text3")); ort_close(closed); ort_run(closed, feeds) },
  function() ort_run(session(built$sequence_in), list(s = 1)),
  function() ort_session(as.raw(1:200)),
  function() ort_session(fixture("text3"), free_dims = c(batch = 3)) |>
    ort_run(feeds),
  function() .Call(tessaly:::`_tessaly_ort_run`,
                   list(session = text$handle, feeds = feeds, shapes = list(),
                        outputs = NULL, integer64 = FALSE),
                   numeric(), integer(), "", ""),
  function() .Call(tessaly:::`_tessaly_ort_create_session`,
                   list(env = tessaly:::ort_env(), log_level = 9L), "m",
                   "all", "sequential", 1L, 1L),
  # Outputs and texts R cannot hold.
  function() ort_run(session(built$nul_string), list(v = 1:3)),
  function() ort_run(session(built$optional_none), list(x = 1)),
  function() ort_run(runs[[5]][[1]], list(words = `Encoding<-`("\xff", "bytes")))
)

for (round in seq_len(rounds)) {
  for (r in runs) do.call(ort_run, r)
  for (f in failing) tryCatch(f(), error = function(e) NULL)
  path <- fixture("transpose2")
  ort_run(session(readBin(path, "raw", file.size(path))), diag(2))
  invisible(gc())
}
rm(list = ls())
invisible(gc())
cat("valgrind paths: done\n")
