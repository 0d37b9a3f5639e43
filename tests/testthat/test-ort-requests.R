test_that("a malformed request is refused in its own kind's words", {
  skip_if_no_runtime()
  session <- ort_session(system.file("extdata", "affine.onnx", package = "tessaly"))
  h <- session$handle
  send <- function(request) {
    .Call(routine("_tessaly_ort_run"), request, numeric(), integer(), "", "")
  }
  run_form <- paste(
    "A run request is list(session, feeds, shapes, outputs, integer64),",
    "then by name any of run_options, frame, rows and bound: "
  )
  run <- list(session = h, feeds = list(x = matrix(1, 1, 3)),
              shapes = list(NULL), outputs = NULL, integer64 = FALSE)
  cases <- list(
    list(list(close = h, extra = 1),
         "A close request is list(close = <session handle>): field 2, \"extra\", is not one of its fields."),
    list(list(profile_end = h, 1),
         "A profile_end request is list(profile_end = <session handle>): field 2 has no name."),
    list(list(share = h),
         "A share request is list(share = <session handle>, owner = <R session object>): it has no field \"owner\"."),
    list(list(usable = 1, 2),
         "A usable request is list(usable = <ort_value>): field 2 has no name."),
    list(list(as_r = 1, integer64 = NA),
         "An as_r request is list(as_r = <ort_value>, integer64 = <TRUE or FALSE>): its integer64 is not TRUE or FALSE."),
    list(list(as_values = 1),
         "An as_values request is list(as_values = <run request>): it holds no run request."),
    list(list(as_values = list(feeds = 1)),
         paste0(run_form, "field 1 is \"feeds\", not \"session\".")),
    list(c(run, frame = list(NULL), frame = list(NULL)),
         paste0(run_form, "it has \"frame\" twice.")),
    list(c(run, rws = 1), paste0(run_form, "field 6, \"rws\", is not one of its fields.")),
    list(run[c(1, 2, 4, 3, 5)], paste0(run_form, "field 3 is \"outputs\", not \"shapes\".")),
    list(run[1:2], paste0(run_form, "it has no field \"shapes\"."))
  )
  for (case in cases) {
    expect_error(send(case[[1]]), case[[2]], fixed = TRUE,
                 class = "tessaly_bad_argument", info = case[[2]])
  }
  # A request of no known kind gets one error that lists the kinds.
  for (request in list(list(sesion = h), list(1), list())) {
    err <- expect_error(send(request), class = "tessaly_bad_argument")
    expect_match(conditionMessage(err), paste0(
      "^A request is a named list whose first name says its kind, one of ",
      "\"session\", \"run_value\", \"as_values\", .*\"output_memory\"; this one's ",
      "is \"(sesion)?\"\\.$"
    ))
  }
  # The well-formed run still runs, and the session is closed by its request.
  expect_equal(send(run)$y, ort_run(session, matrix(1, 1, 3)))
  expect_null(send(list(close = h)))
  expect_error(ort_run(session, matrix(1, 1, 3)), class = "tessaly_error")
})

test_that("a malformed session request is refused in its own words", {
  skip_if_no_runtime()
  form <- paste(
    "A session request is list(env), then by name any of session, bytes,",
    "log_level, profile, optimized_model, free_dims, free_dim_denotations,",
    "config, custom_ops, expect and allow_spinning: "
  )
  create <- function(request) {
    .Call(routine("_tessaly_ort_create_session"), request, system.file("extdata", "affine.onnx", package = "tessaly"),
          "all", "sequential", 0L, 0L)
  }
  env <- tessaly:::ort_env()
  cases <- list(
    list(list(env = env, lg_level = 1L),
         "field 2, \"lg_level\", is not one of its fields."),
    list(list(env = env, config = NULL, config = NULL),
         "it has \"config\" twice."),
    list(list(bytes = raw(1), env = env),
         "field 1 is \"bytes\", not \"env\".")
  )
  for (case in cases) {
    expect_error(create(case[[1]]), paste0(form, case[[2]]), fixed = TRUE,
                 class = "tessaly_bad_argument")
  }
  expect_type(create(list(env = env))[[1]], "externalptr")
})
