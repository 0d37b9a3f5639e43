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

#* @apiTitle Iris species
#* @apiDescription The iris classifier that tessaly ships, served by predict().

#* The species of each case, and the probability of each species
#* @param type "both" (the default), "class" or "prob"
#* @post /predict
#* @serializer json list(digits = NA, na = "null", auto_unbox = TRUE)
function(req, res, type = "both") {
  cases <- req$body
  if (!is.data.frame(cases) || !all(features %in% names(cases))) {
    res$status <- 400
    return(list(error = paste(
      "Send an array of objects, one per case, each with the fields",
      paste(features, collapse = ", "))))
  }
  tryCatch(
    predict(model, cases[features], type = type),
    tessaly_error = function(e) {
      res$status <- 400
      list(error = conditionMessage(e))
    })
}
