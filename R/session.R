#' Load an ONNX model
#'
#' Creates an ONNX Runtime session for a model, from a file or from the
#' model's bytes. Every session shares one runtime environment, made on
#' first use.
#'
#' ONNX Runtime's telemetry is switched off before that environment is made,
#' unless the environment variable `ORT_DISABLE_TELEMETRY` is already set:
#' set it to `"0"` before the first session to opt in.
#'
#' @param model Path to an `.onnx` file, or a raw vector holding a model.
#'   A model whose weights live in external data files must be loaded by
#'   path, since those files are found beside it. The model's file and
#'   those files are read into memory, once, and the runtime makes its
#'   tensors from what was read: it then holds no mapping of them, so that
#'   changing, truncating or deleting them under a live session changes
#'   nothing (were they mapped, a truncated file would end R). Only files in
#'   the model's folder or below it are read.
#' @param intra_threads,inter_threads Threads used within one operator and
#'   across operators; `0` lets ONNX Runtime choose.
#' @param optimization Graph optimisation level: `"all"` (the default),
#'   `"extended"`, `"basic"` or `"disable"`.
#' @param allow_spinning Whether the runtime's threads spin, waiting for
#'   work, once they run out of it, rather than sleep. Spinning answers
#'   the next piece of work sooner but burns a core per thread for as long
#'   as it goes on, also while R converts inputs and outputs between runs:
#'   with several intra-op threads it made the runtime's CPU time twice its
#'   wall time for what it saved. `FALSE`, the default, keeps them asleep;
#'   `TRUE` lets them spin, as bare ONNX Runtime does by default. It makes
#'   no difference with one thread.
#' @param execution_mode `"sequential"` (the default) or `"parallel"`.
#' @param log_level The least severe of the runtime's log messages to print
#'   on the console: `"fatal"` (the default, so that errors reach you as R
#'   errors only), `"error"`, `"warning"`, `"info"` or `"verbose"`.
#' @param profile `NULL`, or a file name prefix: the runtime then profiles
#'   every run and writes a JSON trace named after the prefix when
#'   [ort_profile_end()] ends the profiling, or else when the session is
#'   freed.
#' @param optimized_model `NULL`, or a path where the runtime writes the
#'   model as it optimised it.
#' @param free_dims `NULL`, or a named vector of sizes for the model's
#'   symbolic dims, such as `c(batch = 1)`, which lets the runtime optimise
#'   for those sizes. Inputs must then have them.
#' @param embed With a path: whether the session carries the model's bytes,
#'   so that it can re-open itself anywhere (see Sessions that travel). The
#'   model is then loaded from those bytes, so the session runs exactly what
#'   it carries. Not for models with external data files, which are refused.
#' @param free_dim_denotations `NULL`, or a named vector of sizes for the
#'   model's free dims by their denotation rather than their symbol, such
#'   as `c(DATA_BATCH = 1)`: every dim the model marks with that denotation
#'   (`"DATA_BATCH"`, `"DATA_CHANNEL"`, `"DATA_TIME"`, ...) gets that size.
#' @param config `NULL`, or session configuration entries, as a named list
#'   of strings or a named character vector, such as
#'   `list("session.intra_op.allow_spinning" = "0")`: the keys ONNX Runtime
#'   lists in its `onnxruntime_session_options_config_keys.h`, as Python's
#'   `SessionOptions.add_session_config_entry()` sets them. The runtime
#'   checks the entries; one it refuses is an error of class
#'   `tessaly_model_error` with its message.
#' @param custom_ops `NULL`, or the paths of one or more shared libraries
#'   of custom operators, registered before the model loads (as Python's
#'   `SessionOptions.register_custom_ops_library()` does): see Custom
#'   operators. The session keeps the paths and registers them again
#'   wherever it re-opens.
#' @section Sessions that travel:
#' A session survives [saveRDS()], [serialize()], a saved workspace and
#' transfer to other R processes (PSOCK clusters, `future` workers, forked
#' children of [parallel::mclapply()]): on first use there it re-opens
#' itself with the same options. A session made from bytes, or with
#' `embed = TRUE`, carries the model; one made from a path re-opens that
#' path, provided the model's file and every external data file it names
#' are still there with the same content (the hash of each is kept). The
#' runtime's threads do not survive `fork()`, so a forked child always
#' re-opens its own session rather than use its parent's: from the bytes
#' the session carries, or from its files while their content is what the
#' parent read, checked the same way. Otherwise using the session there is
#' an error of class `tessaly_model_error` that names the file that
#' changed, never a run of another model.
#'
#' Every `future` sends its own copy of a session, so a worker would open
#' the model again at every call. Instead an R process keeps the runtime
#' sessions it opens for copies that reach it (from `multisession`,
#' `cluster` or `future.mirai` workers, PSOCK clusters, [readRDS()]), and
#' later copies of the same session, the same [ort_session()] call with the
#' same options and model, use the one kept: a worker opens a model once.
#' A copy of a session made from a path uses it while the file has the size
#' and time of change it had when the process opened it, and otherwise
#' re-opens as above. A process keeps at most
#' `getOption("tessaly.kept_sessions", 4)` sessions and models of
#' `getOption("tessaly.kept_bytes", 2^30)` bytes in all (options of the
#' process that keeps them, such as a worker's; one larger model is kept
#' alone), letting go of the least recently used first. It lets go of a
#' session when the session is closed there, when a session arrives from a
#' process where the session was closed with [ort_close()] (every session
#' carries the ids of the 256 sessions last closed where it comes from), and
#' when it ends; copies still in use keep their model until they are done.
#' Forked workers (`multicore`, [parallel::mclapply()]) are made anew for
#' each future and make their parent's session again, once each.
#'
#' A session that reaches an R process whose tessaly was installed without
#' ONNX Runtime stops with an error of class `tessaly_run_error` that says
#' so: install tessaly with ONNX Runtime on every worker.
#'
#' A model given as bytes cannot name external data files: the runtime would
#' look for them in R's working directory. Such models are refused.
#'
#' @section Custom operators:
#' A library of custom operators is a shared library with the entry point
#' ONNX Runtime looks for, `RegisterCustomOps()`, built against the headers
#' of the runtime tessaly uses (the same version as [ort_version()]). This
#' whole library, the one tessaly's tests build, adds the operator
#' `Reverse` in the domain `tessaly.example`, which reverses each string of
#' a string tensor:
#'
#' ```cpp
#' #define ORT_API_MANUAL_INIT
#' #include <onnxruntime_cxx_api.h>
#' #undef ORT_API_MANUAL_INIT
#' #include <onnxruntime_lite_custom_op.h>
#'
#' #include <algorithm>
#' #include <exception>
#' #include <memory>
#' #include <mutex>
#' #include <string>
#' #include <vector>
#'
#' static void reverse(const Ort::Custom::Tensor<std::string>& x,
#'                     Ort::Custom::Tensor<std::string>& y) {
#'   std::vector<std::string> out = x.Data();
#'   for (std::string& s : out) std::reverse(s.begin(), s.end());
#'   y.SetStringOutput(out, x.Shape());
#' }
#'
#' extern "C" OrtStatus* ORT_API_CALL
#' RegisterCustomOps(OrtSessionOptions* options, const OrtApiBase* api) {
#'   Ort::InitApi(api->GetApi(ORT_API_VERSION));
#'   try {
#'     static const std::unique_ptr<Ort::Custom::OrtLiteCustomOp> op(
#'         Ort::Custom::CreateLiteCustomOp("Reverse", "CPUExecutionProvider",
#'                                         reverse));
#'     // One domain for every session the library serves.
#'     static Ort::CustomOpDomain domain("tessaly.example");
#'     static std::once_flag once;
#'     std::call_once(once, [] { domain.Add(op.get()); });
#'     Ort::UnownedSessionOptions(options).Add(domain);
#'   } catch (const std::exception& e) {
#'     return Ort::GetApi().CreateStatus(ORT_FAIL, e.what());
#'   }
#'   return nullptr;
#' }
#' ```
#'
#' It needs no runtime to link against: the runtime hands it its API. Built
#' with `R CMD SHLIB reverse.cpp` and a `Makevars` beside it that says
#' `CXX_STD = CXX17` and `PKG_CPPFLAGS = -I<the runtime's include folder>`,
#' it serves models with `Reverse` nodes in that domain (and the domain in
#' their operator sets): `ort_session(model, custom_ops = "reverse.so")`. A
#' library that cannot be loaded, or whose `RegisterCustomOps()` fails, is
#' an error of class `tessaly_model_error` naming it; a model with an
#' operator no library registered does not load.
#'
#' @section Text models and the locale:
#' Text pipelines converted from scikit-learn with a lower-casing
#' `TfidfVectorizer` or `CountVectorizer` lower-case their input with the
#' runtime's `StringNormalizer`, which needs the `en_US.UTF-8` locale on
#' the machine (on Debian and Ubuntu, the `locales` package with that locale
#' generated). Without it such a model fails to load or to run.
#'
#' @section The session object:
#' A session is an environment that holds the package's own state (the
#' runtime's handle, the model's bytes, ...). That state is not part of the
#' API: `names(session)` is empty, `$` completion offers nothing, and what
#' `ls(session)` lists may change between versions. Use
#' [ort_inputs()], [ort_signature()], [ort_metadata()] and `summary()` (see
#' [ort_session-methods]) to read a session.
#'
#' The runtime's memory and threads are invisible to R's collector:
#' [ort_close()] frees a session at once, and tessaly asks R to collect
#' discarded sessions before they pile up.
#' @return An object of class `ort_session`. Print it to see the model's
#'   inputs and outputs; run it with [ort_run()]; look at it with
#'   [ort_signature()] and [ort_metadata()].
#' @seealso [ort_run()], [ort_signature()], [ort_metadata()],
#'   [ort_providers()], [ort_available()], [ort_profile_end()].
#' @export
#' @examplesIf ort_available()
#' model <- system.file("extdata", "affine.onnx", package = "tessaly")
#' session <- ort_session(model)
#' session
#'
#' # The same model from its bytes
#' ort_session(readBin(model, "raw", file.size(model)))
#'
#' # Session configuration entries, as ONNX Runtime names them
#' ort_session(model, config = list("session.intra_op.allow_spinning" = "0",
#'                                  "session.disable_prepacking" = "1"))
ort_session <- function(model, intra_threads = 0, inter_threads = 0,
                        optimization = c("all", "extended", "basic",
                                         "disable"),
                        execution_mode = c("sequential", "parallel"),
                        log_level = c("fatal", "error", "warning", "info",
                                      "verbose"),
                        profile = NULL, optimized_model = NULL,
                        free_dims = NULL, embed = FALSE,
                        allow_spinning = FALSE, free_dim_denotations = NULL,
                        config = NULL, custom_ops = NULL) {
  check_count(intra_threads, "intra_threads")
  check_count(inter_threads, "inter_threads")
  check_flag(allow_spinning, "allow_spinning")
  optimization <- match_choice(optimization, "optimization")
  execution_mode <- match_choice(execution_mode, "execution_mode")
  log_level <- match_choice(log_level, "log_level")
  if (!is.null(profile)) check_profile(profile)
  if (!is.null(optimized_model)) check_string(optimized_model, "optimized_model")
  free_dims <- check_free_dims(free_dims)
  free_dim_denotations <- check_free_dims(free_dim_denotations,
                                          "free_dim_denotations", "DATA_BATCH")
  config <- check_config(config)
  custom_ops <- check_custom_ops(custom_ops)
  check_flag(embed, "embed")
  session <- new.env(parent = emptyenv())
  if (is.raw(model)) {
    if (length(model) == 0L) {
      abort("`model` is an empty raw vector; give a model's bytes or a path.",
            "tessaly_bad_argument")
    }
    session$bytes <- model
    session$label <- sprintf("<model of %s bytes>", format(length(model)))
  } else {
    check_string(model, "model")
    session$model <- model_path(model)
    session$label <- session$model
    if (embed) {
      # Read before the session is made, and the session made from what was
      # read: the model it runs is the one it carries.
      session$bytes <- read_model(session$model)
    }
  }
  session$options <- list(
    optimization = optimization, execution_mode = execution_mode,
    intra_threads = as.integer(intra_threads),
    inter_threads = as.integer(inter_threads),
    log_level = match(log_level, log_levels) - 1L,
    profile = if (!is.null(profile)) path.expand(profile),
    optimized_model = if (!is.null(optimized_model)) path.expand(optimized_model),
    free_dims = free_dims, allow_spinning = allow_spinning,
    free_dim_denotations = free_dim_denotations,
    config = config, custom_ops = custom_ops
  )
  class(session) <- "ort_session"
  identify_session(session)
  open_session(session)
  session
}

read_model <- function(path) {
  info <- file.info(path, extra_cols = FALSE)
  # A FIFO or a device reports no size and is no model file: the library
  # then says which it is, rather than block reading it here.
  if (is.na(info$size) || info$isdir || info$size == 0) return(NULL)
  readBin(path, "raw", info$size)
}

# Loads the model into a session object: on creation, and again wherever
# the object turns up without a live handle.
open_session <- function(session) {
  collect_discarded(session)
  opts <- session$options
  request <- list(env = ort_env(), session = session, bytes = session$bytes,
                  log_level = opts$log_level, profile = opts$profile,
                  optimized_model = opts$optimized_model,
                  free_dims = opts$free_dims,
                  allow_spinning = isTRUE(opts$allow_spinning),
                  free_dim_denotations = opts$free_dim_denotations,
                  config = opts$config, custom_ops = opts$custom_ops,
                  expect = expected_files(session))
  target <- if (is.null(session$bytes)) native_path(session$model) else session$label
  made <- native(.Call(`_tessaly_ort_create_session`, request, target,
                       opts$optimization, opts$execution_mode,
                       opts$intra_threads, opts$inter_threads))
  session$handle <- made$handle
  session$owner <- the$owner
  session$signature <- signature_frame(made$inputs, made$outputs)
  # Names never change for a session; keeping them spares ort_run() two
  # calls into the library each time.
  session$inputs <- made$inputs$name
  session$outputs <- made$outputs$name
  session$input1 <- made$inputs$name[1L]
  session$output1 <- made$outputs$name[1L]
  session$scalars <- made$inputs$name[vapply(
    made$inputs$shape, function(s) !is.null(s) && length(s) == 0L, logical(1)
  )]
  session$metadata <- made$metadata
  if (!is.null(made$files)) {
    # What the library read, the model and its external data files, as it
    # was: a session that re-opens elsewhere must find the same there.
    session$size <- file.size(session$model)
    session$hash <- made$files$hash[1L]
    session$external <- stats::setNames(made$files$hash[-1L],
                                        made$files$location[-1L])
  }
  # What predict() needs, from what the library read of the graph: read once
  # here, from the model this handle runs, and kept for every call.
  session$predictor <- predictor(session$signature, made$graph)
  invisible(session)
}

# The hashes a session's files had when it was made, for the library to
# check what it reads again; NULL for a session not made yet, or from bytes.
expected_files <- function(session) {
  if (is.null(session$hash) || !is.null(session$bytes)) return(NULL)
  list(model = session$hash, external = session$external)
}

# The runtime's sessions hold memory and threads R's collector does not
# see, so discarded ones would pile up until R happens to collect. Every
# few sessions, or few hundred MB of models, opened since the last time,
# tessaly asks R to collect.
collect_discarded <- function(session) {
  size <- if (is.null(session$bytes)) file.size(session$model) else length(session$bytes)
  if (is.na(size)) size <- 0
  the$opened <- the$opened + 1L
  the$opened_bytes <- the$opened_bytes + size
  if (the$opened > 8L || the$opened_bytes > 256 * 2^20) {
    gc(verbose = FALSE)
    the$opened <- 0L
    the$opened_bytes <- 0
  }
}

#' Free a session now
#'
#' Frees the runtime's memory and threads behind a session at once, rather
#' than when R's collector comes to it. Using the session afterwards is an
#' error; closing it again does nothing. Workers that keep the session (see
#' Sessions that travel in [ort_session()]) let it go when the next session
#' is sent to them.
#'
#' @param session An `ort_session` from [ort_session()].
#' @return `session`, invisibly.
#' @export
#' @examplesIf ort_available()
#' session <- ort_session(system.file("extdata", "affine.onnx",
#'                                    package = "tessaly"))
#' ort_close(session)
ort_close <- function(session) {
  check_session(session)
  if (!isTRUE(session$closed) && identical(session$owner, the$owner)) {
    send_request(list(close = session$handle))
  }
  if (!isTRUE(session$closed)) let_go(session)
  session$closed <- TRUE
  session$owner <- NULL
  session$handle <- NULL
  invisible(session)
}

#' End a session's profiling and find its trace
#'
#' A session made with `profile =` profiles every run until this ends it:
#' the runtime then writes its trace, a JSON file in the Chrome tracing
#' format (open it at `chrome://tracing` or in Perfetto), and profiles no
#' more. Without a call to this, the trace is written when the session is
#' freed. Python's `InferenceSession.end_profiling()` does the same.
#'
#' @param session An `ort_session` made with `profile =`.
#' @return The path of the trace, a file name made of the `profile` prefix
#'   and the time profiling started. A session made without `profile` is an
#'   error of class `tessaly_bad_argument`, and so is a second call: each
#'   session's profiling ends once. A session that re-opened elsewhere (see
#'   [ort_session()], Sessions that travel) profiles anew there.
#' @seealso [ort_session()]'s `profile`.
#' @export
#' @examplesIf ort_available()
#' session <- ort_session(system.file("extdata", "affine.onnx",
#'                                    package = "tessaly"),
#'                        profile = file.path(tempdir(), "affine"))
#' y <- ort_run(session, matrix(1:6, nrow = 2))
#' trace <- ort_profile_end(session)
#' basename(trace)
#' substr(paste(readLines(trace), collapse = ""), 1, 60)
ort_profile_end <- function(session) {
  check_session(session)
  if (is.null(session$options$profile)) {
    abort(paste(
      "This session does not profile its runs, so it has no trace to end.",
      "Make it with ort_session(model, profile = prefix), such as",
      "profile = file.path(tempdir(), \"tessaly\")."), "tessaly_bad_argument")
  }
  handle <- live_handle(session)
  path <- send_request(list(profile_end = handle))
  if (is.null(path)) {
    abort(paste(
      "This session's profiling has ended already: ort_profile_end() gives",
      "its trace once. Make a new session with `profile =` to profile",
      "again."), "tessaly_bad_argument")
  }
  path
}

model_path <- function(model) {
  link <- Sys.readlink(model)
  if (!is.na(link) && nzchar(link) && !file.exists(model)) {
    abort(sprintf(paste(
      "Cannot load the model '%s': it is a symbolic link that leads",
      "nowhere (a loop of links, or a missing target)."), model),
      "tessaly_model_error")
  }
  if (dir.exists(model)) {
    abort(sprintf(paste(
      "Cannot load the model '%s': it is a folder. Give the path of the",
      ".onnx file in it."), model), "tessaly_model_error")
  }
  if (!file.exists(model)) {
    abort(sprintf("Cannot load the model '%s': no such file.", model),
          "tessaly_model_error")
  }
  normalizePath(model, mustWork = TRUE)
}

ort_env <- function() {
  if (is.null(the$env)) {
    # The library turns the runtime's telemetry off as it makes this.
    the$env <- native(.Call(`_tessaly_ort_create_env`))
  }
  the$env$handle
}

session_handle <- function(session) {
  check_session(session)
  live_handle(session)
}

check_session <- function(session) {
  if (!inherits(session, "ort_session") || !is.environment(session)) {
    abort(sprintf("`session` must be an ort_session made by ort_session(), not %s.",
                  describe(session)), "tessaly_bad_argument")
  }
}
