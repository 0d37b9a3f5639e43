# Calls the eight registered routines with R objects of every kind at every
# position and checks that each call ends the way the package promises.
# With ONNX Runtime it also fuzzes data and shapes against real models, run
# requests (several named feeds, their shapes, the outputs asked for) at the
# routine and through ort_run(), session requests (model bytes and session
# options) at the routine and through ort_session(), and R code that runs
# in the middle of a call: calling handlers and finalizers that close the
# session in use, collect, run again or leave by an error or a restart of
# their own. Ends with R's memory before and after, and exits non-zero on
# any fault.
#
# What counts as a fault:
# * without ONNX Runtime, any outcome but a refusal (class "Rcpp::exception",
#   the package's refusal text) or a conversion error of a converted argument
#   ("Rcpp::not_compatible" with Rcpp's message);
# * with it, a result not of the documented kind, or any condition but
#   - c(<kind>, "tessaly_error", "error", "condition"), <kind> one of
#     tessaly_bad_argument, tessaly_model_error, tessaly_input_error,
#     tessaly_output_error and tessaly_run_error, or
#   - at the routines only, Rcpp's "Rcpp::not_compatible" conversion error
#     of one of the arguments the routine converts (every position but the
#     first): the R API never passes those the wrong type.
# A crash or a hang ends the script, which is a fault too.
#
#   Rscript dev/reliability/fuzz.R [CALLS]      (default 100000)
#   Rscript dev/reliability/fuzz.R N reentrant  (N re-entrant calls alone)
suppressPackageStartupMessages(library(tessaly))
args <- commandArgs(trailingOnly = TRUE)
calls <- if (length(args)) as.numeric(args[[1]]) else 1e5
# "reentrant" runs that part alone, CALLS times (for valgrind).
only_reentrant <- identical(args[2], "reentrant")
if (only_reentrant && !ort_available()) {
  stop("re-entrant calls need sessions: install with ONNX Runtime")
}
set.seed(20261216)
fixtures <- normalizePath("tests/testthat/fixtures")
runtime <- ort_available()
source("dev/reliability/models.R")

routines <- tessaly:::routines
symbol <- lapply(names(routines), getFromNamespace, ns = "tessaly")
names(symbol) <- names(routines)

# Texts R can hold but the runtime cannot take as they are.
bytes_text <- "\xff\xfe model"
Encoding(bytes_text) <- "bytes"
latin1_text <- iconv("caf\u00e9", "UTF-8", "latin1")

methods::setClass("FuzzS4", representation(x = "numeric"))
hostile <- list(
  NULL, logical(), TRUE, NA, c(TRUE, NA, FALSE), integer(), 1L, NA_integer_,
  c(-1L, 0L, .Machine$integer.max), numeric(), 0, 1, -1, 2.7, -2.7, NA_real_,
  NaN, Inf, -Inf, 1.8e308, 5e-324, 3e9, -3e9, c(2, 3, 4), c(NaN, 1, Inf),
  complex(), 1i, NA_complex_, c(1 + 2i, 3i), raw(), as.raw(255),
  as.raw(0:2), character(), "", "a", NA_character_, c("a", "b", "c"),
  strrep("x", 1e6), "\u00e9\u65e5\u672c", enc2native("caf\u00e9"),
  latin1_text, bytes_text, "\xff", factor("a"), factor(c("b", NA)),
  c(a = 1, b = 2), structure(1:6, dim = 2:3), matrix(runif(6), 2),
  array(1:24, 2:4), structure(1, class = "weird", extra = list(1)),
  structure(c(1, 5e18, NA), class = "integer64"), list(), list(1),
  list("a"), list(list(NULL)), list(a = 1, a = 2),
  setNames(list(1, 2), c("a", NA)),
  data.frame(a = 1:2), as.pairlist(list(1)), function(x) x, sum, `+`,
  globalenv(), new.env(), emptyenv(), quote(x), quote(f(x, 1)), quote(1 + 2),
  expression(1), y ~ x, Sys.Date(), symbol[[1]]$address,
  methods::new("FuzzS4", x = 1), methods::getClass("numeric"), 2147483647,
  -2147483648, 1e15
)
# With the runtime the fuzzer needs bit64 (a Suggests of the package) for
# exact 64-bit integers, NA among them.
if (runtime) {
  hostile <- c(hostile, list(bit64::as.integer64(c("1", NA,
                                                   "9223372036854775807"))))
}
any_of <- function(x) x[[sample.int(length(x), 1)]]
usually <- function(choices) {
  if (runif(1) < 0.9) choices[[1]] else any_of(choices)
}

# Applies one mutation, drawn from a named table, to `x`; a mutation that
# does not apply to what `x` has become leaves it as it is.
spoil <- function(x, table) {
  m <- sample(names(table), 1)
  list(value = tryCatch(table[[m]](x), error = function(e) x), name = m)
}

tessaly_kinds <- c("tessaly_bad_argument", "tessaly_model_error",
                   "tessaly_input_error", "tessaly_output_error",
                   "tessaly_run_error")
refusals <- c(tessaly:::not_installed, tessaly:::version_unavailable)
conversion <- paste0(
  "^(Expecting a single string value: \\[type=[a-zA-Z0-9]+; extent=[0-9]+\\]\\.|",
  "Expecting a single value: \\[extent=[0-9]+\\]\\.|",
  "Not compatible with requested type: \\[type=[a-zA-Z0-9]+; target=(integer|double)\\]\\.)$"
)
cpp_classes <- function(first) c(first, "C++Error", "error", "condition")
is_tessaly_error <- function(cond) {
  length(class(cond)) == 4L && class(cond)[1] %in% tessaly_kinds &&
    identical(class(cond)[-1], c("tessaly_error", "error", "condition"))
}
is_conversion_error <- function(cond) {
  identical(class(cond), cpp_classes("Rcpp::not_compatible")) &&
    grepl(conversion, conditionMessage(cond))
}

# What a run gives back: arrays of doubles (integer64 among them), logicals
# or texts; lists of those for sequences, named vectors for maps; NULL for
# an optional output that holds nothing.
value_ok <- function(v) {
  if (is.list(v) && !is.object(v)) return(all(vapply(v, value_ok, NA)))
  is.null(v) || is.double(v) || is.logical(v) || is.character(v)
}
session_made_ok <- function(v) {
  is.list(v) && typeof(v$handle) == "externalptr" &&
    identical(names(v), c("handle", "inputs", "outputs", "metadata", "files",
                          "graph"))
}

result_ok <- function(name, value) {
  switch(name,
    "_tessaly_ort_version" = is.character(value) && length(value) == 1L,
    "_tessaly_ort_create_env" = is.list(value) &&
      typeof(value$handle) == "externalptr" && is.character(value$providers),
    "_tessaly_ort_create_session" = session_made_ok(value),
    "_tessaly_ort_session_input_count" = ,
    "_tessaly_ort_session_output_count" =
      is.integer(value) && length(value) == 1L && value >= 0L,
    "_tessaly_ort_session_input_names" = ,
    "_tessaly_ort_session_output_names" = is.character(value),
    "_tessaly_ort_run" = value_ok(value)
  )
}

outcome_ok <- function(name, outcome) {
  if (!inherits(outcome, "condition")) {
    return(runtime && result_ok(name, outcome))
  }
  if (is_conversion_error(outcome)) return(TRUE)
  if (!runtime) {
    return(identical(class(outcome), cpp_classes("Rcpp::exception")) &&
             conditionMessage(outcome) %in% refusals)
  }
  is_tessaly_error(outcome)
}

# Outcomes are counted per phase: runs and sessions that came back, and
# errors by class, so the figures show how far the calls got.
outcomes <- list()
judge <- function(phase, detail, args, outcome, ok) {
  seen <- if (inherits(outcome, c("condition", "fuzz_restarted"))) {
    class(outcome)[1]
  } else {
    "value"
  }
  outcomes[[phase]][seen] <<- sum(outcomes[[phase]][seen], 1, na.rm = TRUE)
  if (!ok) record(paste0(phase, ": ", detail), args, outcome)
}

# Faults are kept one per kind of call and kind of outcome (its class and
# the start of its message), with the first call that showed it.
faults <- list()
fault_calls <- 0
record <- function(name, args, outcome) {
  fault_calls <<- fault_calls + 1
  shown <- if (inherits(outcome, "condition")) {
    message <- charToRaw(conditionMessage(outcome))
    paste(class(outcome)[1], rawToChar(head(message, 40)))
  } else {
    paste("a value of type", typeof(outcome))
  }
  key <- paste(sub(":.*", "", name), shown)
  if (is.null(faults[[key]])) {
    faults[[key]] <<- list(name = name, args = args, outcome = outcome, n = 0)
  }
  faults[[key]]$n <<- faults[[key]]$n + 1
}

call_once <- function(name, args) {
  catch(do.call(.Call, c(list(symbol[[name]]), args), quote = TRUE))
}
catch <- function(expr) {
  tryCatch(
    withCallingHandlers(expr, warning = function(w) {
      invokeRestart("muffleWarning")
    }),
    error = identity
  )
}

memory <- function() {
  g <- gc()
  rss <- grep("^VmRSS", readLines("/proc/self/status"), value = TRUE)
  c(Ncells = g[1, 1], Vcells = g[2, 1],
    rss_mb = as.numeric(gsub("[^0-9]", "", rss)) / 1024)
}

valid <- list()
if (runtime) {
  env <- .Call(symbol[["_tessaly_ort_create_env"]])$handle
  # A session from the routine itself, as the package's R code makes one.
  raw_session <- function(path) {
    .Call(symbol[["_tessaly_ort_create_session"]], env, path, "all",
          "sequential", 1L, 1L)$handle
  }
  models <- file.path(fixtures, c("identity_double.onnx", "index_grid.onnx",
                                  "two_outputs.onnx", "identity_bool.onnx"))
  sessions <- lapply(models, raw_session)
  stale <- unserialize(serialize(sessions[[1]], NULL))
  stale_env <- unserialize(serialize(env, NULL))
  valid <- c(list(env, stale, stale_env), sessions, as.list(models),
             list("disable", "basic", "extended", "all", "sequential",
                  "parallel", "x", "y", "negated", "absolute", 0L, 1L, 2L,
                  file.path(fixtures, "missing.onnx"), fixtures,
                  list(session = sessions[[3]], feeds = list(x = c(-1, 2)),
                       shapes = list(NULL), outputs = NULL, integer64 = FALSE),
                  list(env = env, bytes = readBin(models[1], "raw", 1e4),
                       log_level = 4L)))
}

pick <- function() {
  if (length(valid) && runif(1) < 0.5) any_of(valid) else any_of(hostile)
}

run_routines <- function(n) {
  for (i in seq_len(n)) {
    name <- names(routines)[sample.int(length(routines), 1)]
    args <- replicate(routines[[name]], pick(), simplify = FALSE)
    outcome <- call_once(name, args)
    judge("routines", name, args, outcome, outcome_ok(name, outcome))
  }
  n
}

# Data and shapes against real models: each run returns an array of the
# shape the model gives, or ends in a classed error.
run_data <- function(n) {
  types <- c("float", "double", "int8", "int16", "int32", "int64", "uint8",
             "uint16", "uint32", "uint64", "bool")
  ss <- lapply(file.path(fixtures, paste0("identity_", types, ".onnx")),
               raw_session)
  grid <- sessions[[2]]
  values <- c(0, 1, -1, 0.5, NA, NaN, Inf, -Inf, 127, 128, 255, 256, -129,
              32768, 65536, 2^31, 2^32, 2^53, 2^63, 2^64, -2^63, 1e39)
  for (i in seq_len(n)) {
    rank <- sample(0:4, 1)
    shape <- sample(c(0, 1, 1, 2, 3, 5), rank, replace = TRUE)
    len <- prod(shape)
    roll <- runif(1)
    if (roll < 0.1) shape[sample.int(max(rank, 1), 1)] <- -sample(1:3, 1)
    if (roll > 0.9) shape <- c(shape, 65536, 65536, 65536)
    if (roll > 0.8 && roll <= 0.9) len <- len + sample(c(-1, 1), 1)
    data <- sample(values, max(len, 0), replace = TRUE)
    k <- sample.int(length(ss) + 1L, 1)
    s <- if (k > length(ss)) grid else ss[[k]]
    args <- list(s, data, shape, "x", "y")
    outcome <- call_once("_tessaly_ort_run", args)
    ok <- if (inherits(outcome, "condition")) {
      is_tessaly_error(outcome)
    } else {
      length(outcome) == length(data) && (length(shape) < 2L ||
                                   identical(dim(outcome), as.integer(shape)))
    }
    judge("data", "_tessaly_ort_run", args, outcome, ok)
  }
  n
}

# Feeds that get past every check for a session: values each input's
# element type holds, in the declared shape, one size per named free dim.
valid_feeds <- function(session) {
  sig <- ort_signature(session)
  ins <- sig[sig$io == "input", ]
  sizes <- list()
  feeds <- lapply(seq_len(nrow(ins)), function(j) {
    shape <- ins$shape[[j]]
    if (is.null(shape)) shape <- sample(1:3, sample(1:2, 1), TRUE)
    for (k in which(is.na(shape))) {
      key <- ins$symbols[[j]][k]
      if (is.na(key)) key <- paste(j, k)
      if (is.null(sizes[[key]])) sizes[[key]] <<- sample(0:3, 1)
      shape[k] <- sizes[[key]]
    }
    n <- prod(shape)
    v <- switch(ins$type[j],
                string = sample(c("cat", "dog", "", "caf\u00e9"), n, TRUE),
                bool = sample(c(TRUE, FALSE), n, TRUE),
                as.numeric(sample(0:3, n, TRUE)))
    if (length(shape) >= 2L) dim(v) <- shape
    v
  })
  names(feeds) <- ins$name
  feeds
}

# Ways to spoil a list of feeds, each of one element or of the list.
one <- function(f) sample.int(max(length(f), 1L), 1)
# Replaces one feed by change(feed), with the feed's dims where it keeps
# its length.
one_feed <- function(change, keep_dim = TRUE) {
  function(f) {
    i <- one(f)
    v <- change(f[[i]])
    if (keep_dim && length(v) == length(f[[i]])) dim(v) <- dim(f[[i]])
    f[i] <- list(v)
    f
  }
}
some <- function(values) function(v) sample(values, length(v), TRUE)
feed_mutations <- list(
  value = one_feed(function(v) any_of(hostile), keep_dim = FALSE),
  nested = one_feed(list, keep_dim = FALSE),
  null = one_feed(function(v) NULL, keep_dim = FALSE),
  factor = one_feed(function(v) factor(c(v, NA))[seq_along(v)]),
  integer64 = one_feed(function(v) bit64::as.integer64(
    some(c("1", "0", "-1", "4611686018427387904", NA))(v))),
  huge_string = one_feed(function(v) rep(strrep("w", 1e6), length(v))),
  texts = one_feed(some(c(bytes_text, latin1_text, NA, "\xff"))),
  as_text = one_feed(as.character),
  bad_numbers = one_feed(some(c(NA, NaN, Inf, -1, 0.5, 2^63, 1e39, 7e4, 256))),
  no_dim = one_feed(function(v) { dim(v) <- NULL; v }, keep_dim = FALSE),
  extra_dim = one_feed(function(v) array(v, c(length(v), 1L, 1L)),
                       keep_dim = FALSE),
  transposed = one_feed(function(v) if (length(dim(v)) == 2L) t(v) else v,
                        keep_dim = FALSE),
  duplicated = function(f) c(f, f[one(f)]),
  empty_name = function(f) { names(f)[one(f)] <- ""; f },
  na_name = function(f) { names(f)[one(f)] <- NA; f },
  unknown_name = function(f) {
    names(f)[one(f)] <- any_of(list("nope", bytes_text, latin1_text,
                                    strrep("n", 1e5)))
    f
  },
  unnamed = function(f) unname(f),
  dropped = function(f) f[-one(f)],
  extra = function(f) c(f, list(extra = 1)),
  not_a_list = function(f) {
    any_of(list(unlist(f), f[[1]], as.pairlist(f), list2env(f), NULL))
  }
)

# A shape of the wrong kind, sign, product or rank for one feed, or shapes
# that do not go one to a feed.
wrong_dims <- list(double = c(2, 3), negative = c(-1L, 2L), na = c(NA, 1L),
                   product = c(7L, 3L), overflow = rep(65536L, 4),
                   scalar = integer(), text = "2")
shape_mutations <- c(
  lapply(wrong_dims, function(d) function(s) { s[one(s)] <- list(d); s }),
  list(short = function(s) s[-1], long = function(s) c(s, list(NULL)),
       not_a_list = function(s) any_of(list(NULL, 1:3, "x")))
)

output_choices <- function(names) {
  list(NULL, names, sample(names), names[1], NA_character_,
       c(names[1], names[1]), "nope", character(), 1, list(names[1]),
       bytes_text, c(names, NA))
}

request_mutations <- list(
  session = function(r) {
    r["session"] <- list(any_of(list(stale, env, NULL, 1, sessions[[1]], "s")))
    r
  },
  integer64 = function(r) {
    r["integer64"] <- list(any_of(list(NA, 1L, "TRUE", c(TRUE, TRUE), NULL)))
    r
  },
  dropped = function(r) r[-one(r)],
  extra = function(r) c(r, list(more = 1)),
  renamed = function(r) {
    names(r)[one(r)] <- any_of(list("x", NA, "", bytes_text))
    r
  },
  reordered = function(r) r[sample.int(length(r))],
  unnamed = function(r) unname(r),
  not_a_list = function(r) {
    any_of(list(as.pairlist(r), unlist(r[4:5]), list2env(r)))
  }
)

# A run request for one of `pool`: its feeds spoiled or not, shapes for
# them (NULL, as ort_run() passes, or their dims), then perhaps one more
# thing spoiled.
make_request <- function(pool) {
  s <- any_of(pool)
  feeds <- valid_feeds(s)
  spoiled <- character()
  if (runif(1) < 0.4) {
    done <- spoil(feeds, feed_mutations)
    feeds <- done$value
    spoiled <- paste("feeds", done$name)
  }
  shapes <- vector("list", length(feeds))
  if (is.list(feeds) && runif(1) < 0.5) {
    scalars <- s$scalars
    shapes <- lapply(seq_along(feeds), function(i) {
      v <- feeds[[i]]
      if (!is.null(dim(v))) return(dim(v))
      scalar <- length(v) == 1L && isTRUE(names(feeds)[i] %in% scalars)
      if (scalar) integer() else length(v)
    })
  }
  outputs <- NULL
  if (runif(1) < 0.3) {
    outputs <- sample(s$outputs, sample.int(length(s$outputs), 1))
  }
  r <- list(session = s$handle, feeds = feeds, shapes = shapes,
            outputs = outputs, integer64 = runif(1) < 0.5)
  if (runif(1) < 0.3) {
    what <- sample(c("shapes", "outputs", "request"), 1,
                   prob = c(0.3, 0.2, 0.5))
    if (what == "shapes") {
      done <- spoil(r$shapes, shape_mutations)
      r["shapes"] <- list(done$value)
    } else if (what == "outputs") {
      done <- list(name = "")
      r["outputs"] <- list(any_of(output_choices(s$outputs)))
    } else {
      done <- spoil(r, request_mutations)
      r <- done$value
    }
    spoiled <- c(spoiled, paste(what, done$name))
  }
  list(session = s, request = r, spoiled = spoiled)
}

# Run requests at the routine: the other four positions are what ort_run()
# passes, or now and then anything at all.
run_requests <- function(n, pool) {
  rest <- list(numeric(), integer(), "", "")
  for (i in seq_len(n)) {
    made <- make_request(pool)
    others <- rest
    if (runif(1) < 0.05) others <- lapply(1:4, function(i) any_of(hostile))
    args <- c(list(made$request), others)
    outcome <- call_once("_tessaly_ort_run", args)
    ok <- if (inherits(outcome, "condition")) {
      is_tessaly_error(outcome) || (!identical(others, rest) &&
                                      is_conversion_error(outcome))
    } else {
      # The request may name another live session than the one its
      # feeds were made for.
      used <- tryCatch(ort_outputs(made$session), error = function(e) NULL)
      if (!identical(made$request$session, made$session$handle)) {
        used <- .Call(symbol[["_tessaly_ort_session_output_names"]],
                      made$request$session)
      }
      is.list(outcome) && all(names(outcome) %in% used) && value_ok(outcome)
    }
    judge("run requests", paste(made$spoiled, collapse = ", "), args, outcome,
          ok)
  }
  n
}

# The same feeds through ort_run(), with its own arguments fuzzed too.
run_api <- function(n, pool) {
  for (i in seq_len(n)) {
    s <- any_of(pool)
    x <- valid_feeds(s)
    spoiled <- character()
    if (runif(1) < 0.7) {
      done <- spoil(x, feed_mutations)
      x <- done$value
      spoiled <- done$name
    }
    output <- if (runif(1) < 0.6) NULL else any_of(output_choices(s$outputs))
    int64 <- NULL
    if (runif(1) < 0.4) {
      int64 <- any_of(list("double", "integer64", NA, TRUE, 1))
    }
    outcome <- catch(ort_run(s, x, output = output, int64 = int64))
    ok <- if (inherits(outcome, "condition")) {
      is_tessaly_error(outcome)
    } else {
      value_ok(outcome)
    }
    judge("ort_run", paste(spoiled, collapse = ", "),
          list(x = x, output = output, int64 = int64), outcome, ok)
  }
  n
}

# Session requests: model bytes (whole, cut short, bytes changed, random)
# and option values, at the routine and through ort_session().
bytes_mutations <- list(
  whole = function(b) b,
  truncated = function(b) b[seq_len(sample.int(length(b) - 1L, 1))],
  changed = function(b) {
    i <- sample.int(length(b), sample(1:4, 1))
    b[i] <- as.raw(sample(0:255, length(i), TRUE))
    b
  },
  inserted = function(b) {
    i <- sample.int(length(b), 1)
    c(b[seq_len(i)], as.raw(sample(0:255, sample(1:8, 1), TRUE)),
      b[-seq_len(i)])
  },
  random = function(b) as.raw(sample(0:255, sample(1:300, 1), TRUE)),
  doubled = function(b) c(b, b)
)

# Each option's values, the first valid and the most often drawn.
session_options <- function(out_dir) {
  list(
    label = c(list(file.path(fixtures, "text3.onnx")),
              as.list(file.path(fixtures, c("external.onnx", "enormous.onnx",
                                            "missing.onnx"))), "", fixtures),
    optimization = list("all", "basic", "disable", "fast", NA_character_),
    execution_mode = list("sequential", "parallel", "both"),
    # More threads than a few make a session slow to start and end.
    threads = list(1L, 0L, 2L, -1L, NA_integer_, 1.5),
    log_level = list(4L, 3L, 5L, -1L, NA_integer_, 4, "4", c(3L, 4L), TRUE),
    profile = list(NULL, file.path(out_dir, "profile"), "", NA_character_, 1,
                   out_dir, bytes_text, strrep("p", 5000),
                   file.path(out_dir, "missing", "profile")),
    optimized_model = list(NULL, file.path(out_dir, "optimized.onnx"), "",
                           NA_character_, out_dir, bytes_text,
                           file.path(out_dir, "missing", "m.onnx"),
                           strrep("o", 5000)),
    free_dims = list(NULL, c(N = 2L), c(batch = 1L, sequence = 3L), c(N = 0L),
                     c(N = NA_integer_), 1:2, c(N = 2), setNames(1L, NA),
                     setNames(1L, ""), c(N = 2L, N = 3L), c(n = -1L))
  )
}

request_spoilers <- list(
  env = function(r) {
    r["env"] <- list(any_of(list(stale_env, sessions[[1]], NULL, "e")))
    r
  },
  extra = function(r) c(r, list(threads = 1L)),
  unnamed = function(r) unname(r),
  dropped = function(r) r[-one(r)],
  renamed = function(r) {
    names(r)[one(r)] <- any_of(list(NA, "", "Bytes", bytes_text))
    r
  },
  not_a_list = function(r) {
    any_of(list(unlist(r[c(3, 4)]), as.pairlist(r), r$bytes))
  }
)

session_requests <- function(n, model_bytes, out_dir) {
  opt <- session_options(out_dir)
  for (i in seq_len(n)) {
    mutation <- sample(names(bytes_mutations), 1)
    if (runif(1) < 0.4) mutation <- "whole"
    bytes <- bytes_mutations[[mutation]](any_of(model_bytes))
    if (runif(1) < 0.2) {
      bytes <- NULL
      mutation <- "path"
    }
    if (runif(1) < 0.5) {
      # The routine.
      request <- list(env = env, bytes = bytes,
                      log_level = usually(opt$log_level),
                      profile = usually(opt$profile),
                      optimized_model = usually(opt$optimized_model),
                      free_dims = usually(opt$free_dims))
      if (runif(1) < 0.25) {
        done <- spoil(request, request_spoilers)
        request <- done$value
        mutation <- paste(mutation, done$name)
      }
      args <- list(request, usually(opt$label), usually(opt$optimization),
                   usually(opt$execution_mode), usually(opt$threads),
                   usually(opt$threads))
      outcome <- call_once("_tessaly_ort_create_session", args)
      ok <- if (inherits(outcome, "condition")) {
        is_tessaly_error(outcome) || is_conversion_error(outcome)
      } else {
        session_made_ok(outcome)
      }
      judge("session requests", mutation, args, outcome, ok)
    } else {
      # ort_session().
      model <- if (is.null(bytes)) usually(opt$label) else bytes
      opts <- list(log_level = usually(list("fatal", "error", "loud", NA, 4)),
                   intra_threads = usually(list(1, 0, 2, -1, 1.5, NA, "1")),
                   profile = usually(opt$profile),
                   optimized_model = usually(opt$optimized_model),
                   free_dims = usually(opt$free_dims))
      outcome <- catch(do.call(ort_session, c(list(model), opts)))
      ok <- if (inherits(outcome, "condition")) {
        is_tessaly_error(outcome)
      } else {
        inherits(outcome, "ort_session")
      }
      judge("ort_session", mutation, c(list(model), opts), outcome, ok)
    }
  }
  n
}

# Re-entrancy: R code that runs in the middle of a call. Calling handlers
# (on tessaly_error, or on any error) run while a failing call signals its
# condition; finalizers of discarded environments run when a collection
# comes mid-call (a gctorture burst that starts after a random number of
# allocations, or a gc() from a handler). Either then closes the session in
# use, collects, runs it or another session again, makes and drops a
# session, or leaves by an error of its own or a restart. The call must
# still end as it would have (the reference result, or the error of its
# kind), or in what the handler chose (its error, its restart), or, when
# the session was closed before the run took hold of it, in
# tessaly_bad_argument; what the nested calls return is judged the same
# way, and the session must run as before afterwards unless closed.
reentrant_cases <- function() {
  built <- reliability_models()
  path <- function(name) file.path(fixtures, paste0(name, ".onnx"))
  list(
    to_string = list(model = path("to_string"), good = list(x = as.numeric(1:40)),
                     bad = list(x = "a")),
    zipmap = list(model = path("classifier_zipmap"), good = list(X = diag(3) * 3),
                  bad = list(X = matrix("a", 3, 3))),
    words = list(model = path("string_in_out"),
                 good = list(words = c("cat", "\u00e9t\u00e9", "")),
                 bad = list(words = 1:2, more = 1)),
    two_outputs = list(model = path("two_outputs"), good = list(x = c(-1, 2, -3)),
                       bad = list(x = c(-1, 2), x = 1)),
    int_keys = list(model = built$int_keys,
                    good = list(p = matrix(c(0.25, 0.75, 0.5, 0.5), 2)),
                    bad = list(p = matrix(1, 2, 3))),
    # A 2 MB output comes from the package's cache of blocks, which R's
    # collector refills: a collection (a gctorture burst) may come while
    # the run's tensors are alive and its output half made.
    large = list(model = path("identity_double"),
                 good = list(x = as.numeric(seq_len(2^18))),
                 bad = list(x = c(1, 2), y = 1))
  )
}

reentrant_setup <- function() {
  cases <- reentrant_cases()
  for (name in names(cases)) {
    k <- cases[[name]]
    ref <- ort_session(k$model, intra_threads = 1, inter_threads = 1)
    k$ref <- ref
    k$want_list <- ort_run(ref, k$good)
    k$want_array <- ort_run(ref, k$good[[1]])
    k$want_class <- class(catch(ort_run(ref, k$bad)))[1]
    stopifnot(k$want_class %in% tessaly_kinds)
    cases[[name]] <- k
  }
  cases
}

# The outer calls: what each gives back when nothing interferes.
reentrant_calls <- list(
  api_list = function(s, k) list(call = function() ort_run(s, k$good),
                                 want = k$want_list),
  api_array = function(s, k) list(call = function() ort_run(s, k$good[[1]]),
                                  want = k$want_array),
  routine = function(s, k) list(
    call = function() .Call(symbol[["_tessaly_ort_run"]],
                            list(session = s$handle, feeds = k$good,
                                 shapes = vector("list", length(k$good)),
                                 outputs = NULL, integer64 = FALSE),
                            numeric(), integer(), "", ""),
    want = k$want_list),
  bad_feeds = function(s, k) list(call = function() ort_run(s, k$bad),
                                  want_class = k$want_class),
  bad_model = function(s, k) list(
    call = function() ort_session(as.raw(sample(0:255, 64, TRUE))),
    want_class = "tessaly_model_error"),
  conversion = function(s, k) list(
    call = function() .Call(symbol[["_tessaly_ort_run"]], s$handle, list(1),
                            1L, "x", "y"),
    want_class = "Rcpp::not_compatible")
)

fuzz_condition <- function() {
  structure(class = c("fuzz_own_error", "error", "condition"),
            list(message = "a handler's own error", call = NULL))
}

# What a handler or finalizer does. `s` is the session the outer call uses,
# `k` its case; `o` another live session and its case.
reentrant_acts <- list(
  close = function(s, k, o) ort_close(s),
  close_collect = function(s, k, o) {
    ort_close(s)
    gc()
  },
  collect = function(s, k, o) gc(),
  run_same = function(s, k, o) nested(s, k, k$good, k$want_list),
  fail_same = function(s, k, o) nested(s, k, k$bad, NULL),
  run_other = function(s, k, o) nested(o$s, o$k, o$k$good, o$k$want_list),
  make_and_drop = function(s, k, o) {
    fresh <- ort_session(o$k$model, intra_threads = 1, inter_threads = 1)
    nested(fresh, o$k, o$k$good, o$k$want_list)
    rm(fresh)
    gc()
  },
  own_error = function(s, k, o) stop(fuzz_condition()),
  restart = function(s, k, o) invokeRestart("fuzz_restart", "restarted")
)

# A run from inside a handler or finalizer: the reference result, the
# case's error when fed badly, or tessaly_bad_argument once closed.
nested <- function(s, k, feeds, want) {
  outcome <- catch(ort_run(s, feeds))
  ok <- if (inherits(outcome, "condition")) {
    is_tessaly_error(outcome) &&
      (is.null(want) && class(outcome)[1] == k$want_class ||
         isTRUE(s$closed) && class(outcome)[1] == "tessaly_bad_argument")
  } else {
    !is.null(want) && identical(outcome, want)
  }
  judge("re-entrant nested", "ort_run", list(feeds = feeds), outcome, ok)
}

# Discards an environment whose finalizer runs `act`.
arm_finalizer <- function(act) {
  local({
    e <- new.env()
    reg.finalizer(e, function(e) act())
  })
  invisible()
}

# Each wraps `call` so that `act` runs in the middle of it.
reentrant_triggers <- list(
  tessaly_handler = function(call, act) {
    withCallingHandlers(call(), tessaly_error = function(e) act())
  },
  error_handler = function(call, act) {
    withCallingHandlers(call(), error = function(e) act())
  },
  finalizer_torture = function(call, act) {
    # The burst ends once the finalizer has run.
    arm_finalizer(function() {
      gctorture(FALSE)
      act()
    })
    # A burst of collections starting after a random number of allocations,
    # so that the finalizer runs at a different point of the call each time.
    gctorture2(step = sample(c(1, 10, 50), 1), wait = sample(0:150, 1))
    on.exit(gctorture(FALSE))
    call()
  },
  finalizer = function(call, act) {
    arm_finalizer(act)
    call()
  },
  finalizer_gc = function(call, act) {
    arm_finalizer(act)
    withCallingHandlers(call(), error = function(e) gc())
  }
)

# How often each trigger ran its act during the call, only after it (a
# finalizer the collection after the call runs) or not at all (a handler
# of a call that succeeded).
reached <- list()
victims <- list()
run_reentrant <- function(n, cases) {
  # Errors that finalizers raise are printed by R and go no further.
  quiet <- file(nullfile(), "w")
  on.exit(close(quiet))
  for (i in seq_len(n)) {
    name <- sample(names(cases), 1)
    k <- cases[[name]]
    # The session under test lives until an act closes it.
    s <- victims[[name]]
    if (is.null(s) || isTRUE(s$closed)) {
      s <- ort_session(k$model, intra_threads = 1, inter_threads = 1)
      victims[[name]] <<- s
    }
    other <- sample(names(cases), 1)
    o <- list(s = cases[[other]]$ref, k = cases[[other]])
    trigger <- sample(names(reentrant_triggers), 1)
    # Handlers run only when the call fails: mostly failing calls for them.
    call_names <- names(reentrant_calls)
    if (endsWith(trigger, "handler") && runif(1) < 0.8) {
      call_names <- c("bad_feeds", "bad_model", "conversion")
    }
    call_name <- sample(call_names, 1)
    made <- reentrant_calls[[call_name]](s, k)
    act_name <- sample(names(reentrant_acts), 1)
    fired <- FALSE
    when <- "not reached"
    during <- TRUE
    act <- function() {
      if (!fired) when <<- if (during) "during the call" else "after it"
      fired <<- TRUE
      reentrant_acts[[act_name]](s, k, o)
    }
    sink(quiet, type = "message")
    outcome <- catch(withRestarts(
      reentrant_triggers[[trigger]](made$call, act),
      fuzz_restart = function(v) structure(list(v), class = "fuzz_restarted")))
    during <- FALSE
    # A finalizer not yet run runs now, outside the call.
    if (!fired && startsWith(trigger, "finalizer")) invisible(gc())
    sink(type = "message")
    by_handler <- fired && endsWith(trigger, "handler")
    ok <- if (inherits(outcome, "fuzz_restarted")) {
      act_name == "restart" && by_handler
    } else if (inherits(outcome, "fuzz_own_error")) {
      act_name == "own_error" && by_handler
    } else if (inherits(outcome, "condition")) {
      kind <- class(outcome)[1]
      kind_ok <- if (kind == "Rcpp::not_compatible") {
        is_conversion_error(outcome)
      } else {
        is_tessaly_error(outcome)
      }
      kind_ok && (identical(kind, made$want_class) ||
                    kind == "tessaly_bad_argument" && isTRUE(s$closed))
    } else {
      !is.null(made$want) && identical(outcome, made$want)
    }
    reached[[trigger]][when] <<- sum(reached[[trigger]][when], 1, na.rm = TRUE)
    judge("re-entrant", paste(call_name, trigger, act_name, sep = ", "),
          list(model = name, other = other), outcome, ok)
    # The session runs as before, unless it was closed.
    if (!isTRUE(s$closed)) nested(s, k, k$good, k$want_list)
  }
  n
}

phases <- function(scale) {
  if (only_reentrant) return(run_reentrant(max(calls * scale, 1), cases))
  made <- run_routines(calls * scale)
  if (runtime) {
    made <- made + run_data(max(calls * scale / 10, 10)) +
      run_requests(max(calls * scale / 5, 10), pool) +
      run_api(max(calls * scale / 10, 10), pool) +
      session_requests(max(calls * scale / 50, 10), model_bytes, out_dir) +
      run_reentrant(max(calls * scale / 500, 2), cases)
    invisible(gc())
  }
  made
}

if (runtime) {
  pool_models <- file.path(fixtures, paste0(c(
    "text3", "classifier", "classifier_zipmap", "label_encoder",
    "string_in_out", "half", "bfloat16", "to_bfloat16", "scalar",
    "sequence_out", "two_outputs", "identity_int64", "identity_uint64",
    "identity_bool", "to_string", "transpose3", "external", "metadata"
  ), ".onnx"))
  pool <- lapply(c(as.list(pool_models), reliability_models()), ort_session,
                 intra_threads = 1, inter_threads = 1)
  model_bytes <- c(lapply(pool_models, function(p) {
    readBin(p, "raw", file.size(p))
  }), reliability_models())
  out_dir <- tempfile("fuzz-")
  dir.create(out_dir)
  cases <- reentrant_setup()
}

# A first round fills every cache (R's byte-compiler included), so that the
# memory figures compare like with like.
made <- phases(0.01)
before <- memory()
made <- made + phases(0.5)
middle <- memory()
made <- made + phases(0.5)
rm(list = intersect(ls(), c("sessions", "stale", "valid", "pool", "cases")))
after <- memory()
if (runtime) unlink(out_dir, recursive = TRUE)

cat(sprintf("fuzz (%s): %d calls, %d faults (%d distinct)\n",
            if (runtime) "ONNX Runtime" else "runtime-absent", made,
            fault_calls, length(faults)))
for (trigger in names(reached)) {
  n <- reached[[trigger]]
  cat(sprintf("  re-entrant %-17s acts %s\n", trigger,
              paste(format(n, big.mark = ","), names(n), collapse = ", ")))
}
for (phase in names(outcomes)) {
  n <- sort(outcomes[[phase]], decreasing = TRUE)
  cat(sprintf("  %-17s %s\n", phase,
              paste(format(n, big.mark = ","), names(n), collapse = ", ")))
}
cat(sprintf("memory before: Ncells %.0f, Vcells %.0f, RSS %.1f MB\n",
            before[1], before[2], before[3]))
cat(sprintf("memory middle: Ncells %.0f, Vcells %.0f, RSS %.1f MB\n",
            middle[1], middle[2], middle[3]))
cat(sprintf("memory after:  Ncells %.0f, Vcells %.0f, RSS %.1f MB\n",
            after[1], after[2], after[3]))
for (f in faults) {
  cat(sprintf("FAULT (%d calls) in %s\n", f$n, f$name))
  str(f$args, max.level = 2, nchar.max = 80, vec.len = 3, list.len = 8)
  print(f$outcome)
}
# R's own memory must come back to where it was; resident memory may grow
# while R's heap and the runtime's arenas settle, in the first half, but
# not through the second.
grown <- after[1:2] - before[1:2]
settling <- after[[3]] - middle[[3]]
if (any(grown > 50000) || settling > 10) {
  cat(sprintf(paste("memory keeps growing: Ncells %+.0f, Vcells %+.0f,",
                    "RSS %+.1f MB in the second half\n"),
              grown[1], grown[2], settling))
}
if (length(faults) || any(grown > 50000) || settling > 10) quit(status = 1)
