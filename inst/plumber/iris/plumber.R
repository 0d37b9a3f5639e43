# A web API that serves predict() for the iris classifier tessaly ships.
# POST the cases to /predict as JSON, one object per row with the four
# measurements, and get one object per row back: .pred_class and the
# probability of each species (?type=class or ?type=prob for either alone).
#
#   api <- plumber::pr(system.file("plumber", "iris", "plumber.R",
#                                  package = "tessaly"))
#   plumber::pr_run(api, host = "127.0.0.1", port = 8000)
#
#   curl -H 'Content-Type: application/json' \
#     -d '[{"Sepal.Length": 5.1, "Sepal.Width": 3.5, "Petal.Length": 1.4,
#           "Petal.Width": 0.2}]' http://127.0.0.1:8000/predict

library(tessaly)

# Opened once, as the API starts; every request runs the same session.
model <- ort_session(system.file("extdata", "iris.onnx", package = "tessaly"))
# The model takes its features by position: each row's fields are put in
# this order, whatever order the JSON gives them in.
features <- c("Sepal.Length", "Sepal.Width", "Petal.Length", "Petal.Width")

# plumber parses the body before the endpoint runs, and would answer
# malformed JSON with a server error (500): its error handler answers 400
# for a body that is not JSON.
#* @plumber
function(pr) {
  plumber::pr_set_error(pr, function(req, res, err) {
    body <- req$bodyRaw
    problem <- if (length(body)) {
      tryCatch({
        jsonlite::parse_json(rawToChar(body))
        NULL
      }, error = function(e) conditionMessage(e))
    }
    if (is.null(problem)) {
      print(err)
      res$status <- 500
      return(list(error = "500 - Internal server error"))
    }
    res$status <- 400
    # jsonlite's first line says what is wrong; the rest shows where.
    what <- trimws(strsplit(problem, "\n", fixed = TRUE)[[1]][1])
    list(error = paste0(
      "The request's body is not valid JSON (", what, "). Send an array of ",
      "objects, one per case, each with the fields ",
      paste(features, collapse = ", "), "."))
  })
}

#* @apiTitle Iris species
#* @apiDescription The iris classifier that tessaly ships, served by predict().

#* The species of each case, and the probability of each species
#* @param type "both" (the default), "class" or "prob"
#* @post /predict
#* @serializer json list(digits = NA, na = "null", auto_unbox = TRUE)
function(req, res, type = "both") {
  refuse <- function(...) {
    res$status <- 400
    list(error = paste0(...))
  }
  shape <- paste(
    "Send an array of objects, one per case, each with the fields",
    paste(features, collapse = ", "))
  cases <- req$body
  if (!is.data.frame(cases) || !all(features %in% names(cases))) {
    return(refuse(shape, "."))
  }
  for (field in features) {
    value <- cases[[field]]
    # A field that is null in every case comes as logical NA.
    number <- (is.numeric(value) || all(is.na(value))) &&
      is.atomic(value) && is.null(dim(value))
    if (!number) {
      return(refuse(sprintf(
        'The field "%s" must be a number or null in every case; %s.', field,
        if (is.atomic(value)) {
          # Numbers among strings come as strings too: name a case whose
          # value is not one.
          given <- which(!is.na(value))
          text <- given[is.na(suppressWarnings(as.numeric(value[given])))]
          case <- c(text, given)[1]
          sprintf("case %d has %s", case,
                  jsonlite::toJSON(value[[case]], auto_unbox = TRUE))
        } else {
          "it holds objects or arrays"
        })))
    }
  }
  tryCatch(
    predict(model, cases[features], type = type),
    tessaly_error = function(e) refuse(conditionMessage(e)))
}
