# predict() on tabular models: classifiers (probabilities as a tensor or as
# ZipMap's sequence of maps), models with one or several outputs, and the
# checks on newdata.

extdata_session <- function(name) {
  ort_session(system.file("extdata", paste0(name, ".onnx"),
                          package = "tessaly"))
}

# The three fixture classifiers score X %*% t(coef) + intercepts and give
# the softmax: an R reference, so that a transposed or misordered feature
# matrix shows.
species <- c("setosa", "versicolor", "virginica")
species_x <- rbind(c(3, 0, 0), c(0, 3, 0), c(0, 0, 3), c(0, 0, 0))
species_prob <- function(x) {
  coef <- rbind(c(2, -1, 0), c(0, 2, -1), c(-1, 0, 2))
  scores <- exp(sweep(x %*% t(coef), 2, c(0, 0.5, -0.5), "+"))
  scores / rowSums(scores)
}

# A model's bytes with a custom metadata property added (ModelProto field
# 14, a repeated key/value entry, may come anywhere in the message).
with_metadata <- function(path, key, value) {
  bytes <- readBin(path, "raw", file.size(path))
  c(bytes, pb_field(14, pb_cat(pb_field(1, key), pb_field(2, value))))
}

# An Identity model whose input and output are tensors of element type
# `elem` and shape `dims`, as tensor_type() takes them.
identity_model <- function(elem, dims) {
  ort_session(onnx_model(list(node("Identity", "x", "y")),
                         list(value_info("x", tensor_type(elem, dims))),
                         list(value_info("y", tensor_type(elem, dims)))))
}

test_that("classifiers give labels and a probability matrix named by class", {
  skip_if_no_runtime()
  frame <- as.data.frame(species_x)
  for (name in c("classifier", "classifier_zipmap")) {
    s <- fixture_session(name)
    for (newdata in list(species_x, frame)) {
      both <- predict(s, newdata)
      expect_s3_class(both, "data.frame")
      expect_identical(both$class, c(species, "versicolor"))
      expect_identical(colnames(both$prob), species)
      expect_equal(unname(both$prob), species_prob(species_x),
                   tolerance = 1e-6)
      expect_identical(predict(s, newdata, type = "class"), both$class)
      expect_identical(predict(s, newdata, type = "prob"), both$prob)
    }
  }

  # scikit-learn's logistic regression on iris, fed R's own data frame
  s <- extdata_session("iris")
  cases <- iris[c(1, 51, 101), 1:4]
  both <- predict(s, cases)
  raw <- ort_run(s, list(float_input = as.matrix(cases)))
  expect_identical(both$class, c("setosa", "versicolor", "virginica"))
  expect_identical(both$class, raw$output_label)
  expect_identical(both$prob,
                   `rownames<-`(do.call(rbind, raw$output_probability),
                                c("1", "51", "101")))
  expect_identical(rownames(both), c("1", "51", "101"))
  expect_identical(names(predict(s, cases, type = "class")),
                   c("1", "51", "101"))
  expect_null(rownames(predict(s, iris[, 1:4], type = "prob")))

  empty <- predict(fixture_session("classifier"), species_x[0, ])
  expect_identical(nrow(empty), 0L)
  expect_identical(dim(empty$prob), c(0L, 3L))
})

test_that("tensor probabilities take class names from labels, then metadata", {
  skip_if_no_runtime()
  path <- fixture("classifier")
  plain <- fixture_session("classifier")
  named <- ort_session(with_metadata(path, "classes", "a, b, c"))
  miscounted <- ort_session(with_metadata(path, "classes", "a,b"))
  cases <- list(
    # every class predicted: the labels name the columns, over the metadata
    list(plain, species_x, species),
    list(named, species_x, species),
    list(named, species_x[c(3, 1, 2), ], species),
    # setosa never predicted: the labels cannot name its column
    list(plain, species_x[2:4, ], NULL),
    # nor does a case whose setosa and versicolor scores tie
    list(plain, rbind(c(0.25, 0, 0), species_x[2:3, ]), NULL),
    list(named, species_x[2:4, ], c("a", "b", "c")),
    list(miscounted, species_x[2:4, ], NULL),
    list(named, species_x[0, ], c("a", "b", "c"))
  )
  for (case in cases) {
    prob <- predict(case[[1]], case[[2]], type = "prob")
    expect_identical(colnames(prob), case[[3]])
    expect_equal(unname(prob), species_prob(case[[2]]), tolerance = 1e-6)
  }
})

test_that("other models give their outputs as vectors and matrices", {
  skip_if_no_runtime()
  # affine.onnx: y = x %*% w + b
  affine_y <- function(x) {
    sweep(x %*% rbind(c(1, 0), c(0, 1), c(1, -1)), 2, c(0.5, -0.5), "+")
  }
  affine <- extdata_session("affine")
  x <- matrix(c(1, 2, -3, 4, 0.5, 6), nrow = 2)
  expect_identical(predict(affine, x), affine_y(x))
  frame <- data.frame(a = 1:2, b = c(-3, 4), c = c(TRUE, FALSE),
                      row.names = c("u", "v"))
  expect_identical(predict(affine, frame),
                   `rownames<-`(affine_y(cbind(1:2, c(-3, 4), 1:0)),
                                c("u", "v")))
  expect_identical(dim(predict(affine, frame[0, ])), c(0L, 2L))

  # [N, 1] comes back as a vector
  column <- identity_model("float", list("n", 1))
  expect_identical(predict(column, data.frame(v = c(2.5, -1))), c(2.5, -1))

  # Several outputs: a named list, [N] outputs as named vectors
  wide <- matrix(rep(c(1, -4), 256), nrow = 2,
                 dimnames = list(c("p", "q"), NULL))
  expect_identical(predict(fixture_session("trunk"), wide),
                   list(total = c(p = 256, q = 0), peak = c(p = 1, q = 0)))

  # A transpose's rows are not the cases, so they carry no case names
  tall <- matrix(1:4, 2, dimnames = list(c("p", "q"), NULL))
  expect_identical(predict(fixture_session("transpose2"), tall),
                   t(unname(tall)) + 0)
})

test_that("character and factor columns feed string inputs only", {
  skip_if_no_runtime()
  s <- identity_model("string", list("n", 2))
  frame <- data.frame(kind = factor(c("cat", "dog")), name = c("Tom", "Rex"))
  expect_identical(predict(s, frame),
                   cbind(c("cat", "dog"), c("Tom", "Rex")))
  expect_identical(predict(s, as.matrix(frame)),
                   cbind(c("cat", "dog"), c("Tom", "Rex")))
  expect_error(predict(s, data.frame(kind = "cat", n = 1)),
               paste('The model\'s input "x" takes string values, but column',
                     '2 (`n`) of `newdata` is a numeric column: give',
                     'character or factor columns.'),
               fixed = TRUE, class = "tessaly_input_error")
})

test_that("predict() refuses what is not a table for a tabular model", {
  skip_if_no_runtime()
  iris_model <- extdata_session("iris")
  affine <- extdata_session("affine")
  free <- identity_model("float", list("n", "f"))
  nested <- data.frame(a = 1:2, b = 3:4)
  nested$c <- data.frame(d = 5:6)
  cases <- list(
    list(quote(predict(iris_model, iris)), "tessaly_input_error",
         paste('`newdata` has 5 columns, but the model\'s input "float_input"',
               "takes 4 features, one column each, in the model's order.")),
    list(quote(predict(affine, matrix(1, 2, 1))), "tessaly_input_error",
         '`newdata` has 1 column, but the model\'s input "x" takes 3 features'),
    list(quote(predict(iris_model, iris[, c(1:3, 5)])), "tessaly_input_error",
         paste('The model\'s input "float_input" takes float values, but',
               "column 4 (`Species`) of `newdata` is a factor: give numeric",
               "columns.")),
    list(quote(predict(affine, matrix(letters[1:6], 2))), "tessaly_input_error",
         "but `newdata` is a character matrix: give numeric columns."),
    list(quote(predict(affine, data.frame(a = 1, b = 2, c = Sys.Date()))),
         "tessaly_input_error",
         "column 3 (`c`) of `newdata` is a <Date> column"),
    list(quote(predict(affine, 1:3)), "tessaly_bad_argument",
         "`newdata` must be a data frame or matrix, not"),
    list(quote(predict(affine, data.frame())), "tessaly_bad_argument",
         paste("`newdata` has no columns: give one column for each feature",
               'the model\'s input "x" takes (3), in the model\'s order.')),
    list(quote(predict(free, data.frame(row.names = 1:2))),
         "tessaly_bad_argument",
         paste("`newdata` has no columns: give one column for each feature",
               'the model\'s input "x" takes, in')),
    list(quote(predict(free, matrix(1, 2, 0))), "tessaly_bad_argument",
         "`newdata` has no columns"),
    list(quote(predict(affine, nested)), "tessaly_input_error",
         "column 3 (`c`) of `newdata` is a data frame column"),
    list(quote(predict(affine)), "tessaly_bad_argument",
         "`newdata` is missing"),
    list(quote(predict(affine, matrix(1, 2, 3), type = "prob")),
         "tessaly_bad_argument",
         paste('`type = "prob"` needs a classifier (a labels output and a',
               'probabilities output); this model\'s outputs are "y".')),
    list(quote(predict(iris_model, iris[, 1:4], type = "label")),
         "tessaly_bad_argument",
         '`type` must be one of "both", "class", "prob", not `"label"`.'),
    list(quote(predict(extdata_session("text"), matrix(1, 2, 2))),
         "tessaly_model_error",
         paste("predict() takes a model with one input, a table [N, F]; this",
               'model has 3: "input_ids", "attention_mask",',
               '"token_type_ids".')),
    list(quote(predict(extdata_session("image"), matrix(1, 2, 2))),
         "tessaly_model_error",
         paste("predict() takes a model whose input is a table [N, F]; input",
               '"image" is float [N, 3, 8, 8].')),
    list(quote(predict(fixture_session("identity_float"), matrix(1, 2, 2))),
         "tessaly_model_error", 'input "x" is float of any shape.')
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[3]], fixed = TRUE, class = case[[2]])
  }
})
