# predict() on tabular models: classifiers (probabilities as a tensor or as
# ZipMap's sequence of maps) as .pred_class and .pred_<class>, other models'
# outputs by name, missing values by na.action, data frames fed one column
# per input, and the checks on newdata.

extdata_session <- function(name) {
  ort_session(system.file("extdata", paste0(name, ".onnx"),
                          package = "tessaly"))
}

# The three fixture classifiers score X %*% t(coef) + intercepts and give
# the softmax: an R reference, so that a transposed or misordered feature
# matrix shows.
species <- c("setosa", "versicolor", "virginica")
species_x <- rbind(c(3, 0, 0), c(0, 3, 0), c(0, 0, 3), c(0, 0, 0))
species_coef <- rbind(c(2, -1, 0), c(0, 2, -1), c(-1, 0, 2))
species_prob <- function(x) {
  scores <- exp(sweep(x %*% t(species_coef), 2, c(0, 0.5, -0.5), "+"))
  scores / rowSums(scores)
}

# A model's bytes with a custom metadata property added (ModelProto field
# 14, a repeated key/value entry, may come anywhere in the message).
with_metadata <- function(bytes, key, value) {
  if (is.character(bytes)) bytes <- readBin(bytes, "raw", file.size(bytes))
  c(bytes, pb_field(14, pb_cat(pb_field(1, key), pb_field(2, value))))
}

# An Identity model whose input and output are tensors of element type
# `elem` and shape `dims`, as tensor_type() takes them.
identity_model <- function(elem, dims) {
  ort_session(onnx_model(list(node("Identity", "x", "y")),
                         list(value_info("x", tensor_type(elem, dims))),
                         list(value_info("y", tensor_type(elem, dims)))))
}

# The species classifier with no class list in its graph: the softmax of
# the scores, and labels by ArgMax through a LabelEncoder. Its columns can
# be named only from the labels or the metadata.
unlisted_classifier <- function() {
  onnx_model(
    list(float_constant("w", t(species_coef)),
         float_constant("b", c(0, 0.5, -0.5)),
         node("MatMul", c("X", "w"), "xw"),
         node("Add", c("xw", "b"), "z"),
         node("Softmax", "z", "probabilities", list(attr_int("axis", 1))),
         node("ArgMax", "z", "index",
              list(attr_int("axis", 1), attr_int("keepdims", 0))),
         node("LabelEncoder", "index", "label",
              list(attr_ints("keys_int64s", 0:2),
                   attr_strings("values_strings", species)),
              domain = "ai.onnx.ml")),
    list(value_info("X", tensor_type("float", list("N", 3)))),
    list(value_info("label", tensor_type("string", list("N"))),
         value_info("probabilities", tensor_type("float", list("N", 3)))))
}

# What skl2onnx writes for scikit-learn's SimpleImputer: an ai.onnx.ml
# Imputer that replaces `replaced` (NaN, for SimpleImputer's default) with
# `values`, one for each column.
attr_float <- function(name, v) {
  pb_cat(pb_field(1, name), pb_write_varint(2 * 8 + 5),
         writeBin(v, raw(), size = 4, endian = "little"), pb_field(20, 1))
}
imputer <- function(input, output, values, replaced = NaN) {
  node("Imputer", input, output,
       list(attr_floats("imputed_value_floats", values),
            attr_float("replaced_value_float", replaced)),
       domain = "ai.onnx.ml")
}

# A pipeline of SimpleImputer (column means) and Ridge, as skl2onnx writes
# it: X with its NaN filled in, times the coefficients, plus the intercept,
# as "variable" [N, 1]; without the imputer when `impute` is FALSE.
column_means <- c(5, -1, 2)
ridge_coef <- c(0.5, -2, 1)
ridge_model <- function(impute = TRUE, replaced = NaN) {
  nodes <- list(
    float_constant("coef", matrix(ridge_coef, 3, 1)),
    float_constant("intercept", 0.25),
    node("MatMul", c(if (impute) "imputed" else "X", "coef"), "xw"),
    node("Add", c("xw", "intercept"), "variable"))
  if (impute) {
    nodes <- c(list(imputer("X", "imputed", column_means, replaced)), nodes)
  }
  onnx_model(nodes,
             list(value_info("X", tensor_type("float", list("N", 3)))),
             list(value_info("variable", tensor_type("float", list("N", 1)))))
}
ridge <- function(x) {
  gaps <- is.na(x)
  x[gaps] <- column_means[col(x)[gaps]]
  drop(x %*% ridge_coef) + 0.25
}

# What skl2onnx writes for a pipeline whose ColumnTransformer one-hot
# encodes a string column and passes two numeric ones: one [N, 1] input per
# column, concatenated, then a linear classifier. `labels` are strings or
# whole numbers; `outputs` names the labels and the probabilities, a
# ZipMap's maps when `zipmap`, else the tensor; with `impute`, an imputer
# fills in a missing size with 0.5.
colours <- c("blue", "green", "red")
pets <- c("cat", "dog", "fish")
# One row per class; columns blue, green, red, size, weight.
mixed_coef <- rbind(c(0, 0, 2, 1, 0), c(0, 2, 0, 0, 1), c(2, 0, 0, -1, -1))
mixed_intercepts <- c(0, 0.5, -0.5)
mixed_model <- function(labels = pets, zipmap = TRUE,
                        outputs = c("output_label", "output_probability"),
                        impute = FALSE) {
  text <- is.character(labels)
  class_attr <- if (text) {
    attr_strings("classlabels_strings", labels)
  } else {
    attr_ints("classlabels_ints", labels)
  }
  tensor <- if (zipmap) "probability_tensor" else outputs[2]
  nodes <- list(
    node("OneHotEncoder", "colour", "onehot",
         list(attr_strings("cats_strings", colours), attr_int("zeros", 1)),
         domain = "ai.onnx.ml"),
    node("Flatten", "onehot", "onehot_flat", list(attr_int("axis", 1))),
    node("Concat", c("onehot_flat", if (impute) "size_filled" else "size",
                     "weight"), "features", list(attr_int("axis", 1))),
    node("LinearClassifier", "features", c(outputs[1], tensor),
         list(class_attr, attr_floats("coefficients", t(mixed_coef)),
              attr_floats("intercepts", mixed_intercepts),
              attr_string("post_transform", "SOFTMAX")),
         domain = "ai.onnx.ml"))
  if (impute) nodes <- c(list(imputer("size", "size_filled", 0.5)), nodes)
  if (zipmap) {
    nodes <- c(nodes, list(node(
      "ZipMap", tensor, outputs[2],
      list(if (text) attr_strings("classlabels_strings", labels)
           else attr_ints("classlabels_int64s", labels)),
      domain = "ai.onnx.ml")))
  }
  prob_type <- if (zipmap) {
    sequence_type(map_type(if (text) "string" else "int64",
                           tensor_type("float")))
  } else {
    tensor_type("float", list("N", 3))
  }
  onnx_model(
    nodes,
    list(value_info("colour", tensor_type("string", list("N", 1))),
         value_info("size", tensor_type("float", list("N", 1))),
         value_info("weight", tensor_type("float", list("N", 1)))),
    list(value_info(outputs[1],
                    tensor_type(if (text) "string" else "int64", list("N"))),
         value_info(outputs[2], prob_type)))
}
mixed_prob <- function(colour, size, weight) {
  features <- cbind(outer(as.character(colour), colours, "==") + 0, size,
                    weight)
  scores <- exp(sweep(features %*% t(mixed_coef), 2, mixed_intercepts, "+"))
  unname(scores / rowSums(scores))
}
# Columns in another order than the inputs', one the model does not take,
# and a factor for the string input: cat, dog, fish, dog.
pets_frame <- data.frame(weight = c(0, 3, 0, 1), id = 1:4,
                         colour = factor(c("red", "green", "blue", "red")),
                         size = c(2, 0, 0, -1))
pets_expected <- c("cat", "dog", "fish", "dog")

# What skl2onnx writes for KMeans (a label and the distance to each of two
# centres) and for IsolationForest (a label and a score, each [N, 1]), made
# of plain operators as those converters make them.
kmeans_model <- function() {
  onnx_model(
    list(float_constant("centres", rbind(c(1, 0), c(0, 1), c(1, -1))),
         node("MatMul", c("X", "centres"), "scores"),
         node("ArgMin", "scores", "label",
              list(attr_int("axis", 1), attr_int("keepdims", 0)))),
    list(value_info("X", tensor_type("float", list("N", 3)))),
    list(value_info("label", tensor_type("int64", list("N"))),
         value_info("scores", tensor_type("float", list("N", 2)))))
}
isolation_model <- function() {
  onnx_model(
    list(float_constant("w", matrix(c(1, -1, 0.5), 3, 1)),
         node("MatMul", c("X", "w"), "scores"),
         node("Sign", "scores", "sign"),
         node("Cast", "sign", "label", list(attr_int("to", 7)))),
    list(value_info("X", tensor_type("float", list("N", 3)))),
    list(value_info("label", tensor_type("int64", list("N", 1))),
         value_info("scores", tensor_type("float", list("N", 1)))))
}

# The probability columns of a result as a matrix (as.matrix() makes a
# logical one of no rows).
prob_matrix <- function(frame) {
  matrix(unlist(frame, use.names = FALSE), nrow(frame), ncol(frame))
}

# A classifier's expected result, as predict() gives it.
pred_frame <- function(class, prob, levels, rows = NULL) {
  out <- data.frame(.pred_class = factor(class, levels = levels))
  for (j in seq_along(levels)) {
    out[[paste0(".pred_", levels[j])]] <- prob[, j]
  }
  if (!is.null(rows)) attr(out, "row.names") <- rows
  out
}

test_that("classifiers give .pred_class, a factor, and .pred_<class>", {
  skip_if_no_runtime()
  frame <- as.data.frame(species_x)
  labels <- c(species, "versicolor")
  for (name in c("classifier", "classifier_zipmap")) {
    s <- fixture_session(name)
    for (newdata in list(species_x, frame)) {
      both <- predict(s, newdata)
      expect_s3_class(both, "data.frame", exact = TRUE)
      expect_identical(names(both),
                       c(".pred_class", paste0(".pred_", species)))
      expect_identical(both$.pred_class, factor(labels, levels = species))
      expect_equal(prob_matrix(both[-1]), species_prob(species_x),
                   tolerance = 1e-6)
      expect_identical(predict(s, newdata, type = "class"), both[1])
      expect_identical(predict(s, newdata, type = "prob"), both[-1])
    }
  }

  # Every class is a level, predicted or not
  one <- predict(fixture_session("classifier"), species_x[2, , drop = FALSE])
  expect_identical(levels(one$.pred_class), species)

  # scikit-learn's logistic regression on iris, fed R's own data frame
  s <- extdata_session("iris")
  cases <- iris[c(1, 51, 101), 1:4]
  both <- predict(s, cases)
  raw <- ort_run(s, list(float_input = as.matrix(cases)))
  expect_identical(both, pred_frame(raw$output_label,
                                    do.call(rbind, raw$output_probability),
                                    species, c(1L, 51L, 101L)))
  expect_identical(both$.pred_class, iris$Species[c(1, 51, 101)])
  expect_identical(rownames(predict(s, cases, type = "class")),
                   c("1", "51", "101"))
  expect_identical(rownames(predict(s, iris[, 1:4], type = "prob")),
                   as.character(1:150))
  expect_identical(.row_names_info(predict(s, iris[, 1:4])), -150L)
  expect_identical(
    rownames(predict(s, `rownames<-`(as.matrix(cases), c("a", "b", "c")))),
    c("a", "b", "c"))

  empty <- predict(fixture_session("classifier"), species_x[0, ])
  expect_identical(dim(empty), c(0L, 4L))
  expect_identical(levels(empty$.pred_class), species)
})

test_that("classes come from the maps, the graph, the labels, then metadata", {
  skip_if_no_runtime()
  unlisted <- unlisted_classifier()
  plain <- ort_session(unlisted)
  named <- ort_session(with_metadata(unlisted, "classes", "a, b, c"))
  miscounted <- ort_session(with_metadata(unlisted, "classes", "a,b"))
  listed <- ort_session(with_metadata(fixture("classifier"), "classes",
                                      "a,b,c"))
  by_position <- paste0(".pred_", 1:3)
  cases <- list(
    # the graph's class list, whatever the cases and the metadata
    list(listed, species_x[2:4, ], species),
    list(fixture_session("classifier"), species_x[0, ], species),
    # every class predicted: the labels name the columns
    list(plain, species_x, species),
    list(named, species_x[c(3, 1, 2), ], species),
    # setosa never predicted: the labels cannot name its column
    list(plain, species_x[2:4, ], NULL),
    # nor does a case whose setosa and versicolor scores tie
    list(plain, rbind(c(0.25, 0, 0), species_x[2:3, ]), NULL),
    # metadata that does not name the labels predicted is not used either
    list(named, species_x[2:4, ], NULL),
    list(miscounted, species_x[2:4, ], NULL),
    list(named, species_x[0, ], c("a", "b", "c"))
  )
  for (case in cases) {
    prob <- predict(case[[1]], case[[2]], type = "prob")
    expect_identical(names(prob), if (is.null(case[[3]])) by_position
                     else paste0(".pred_", case[[3]]))
    expect_equal(prob_matrix(prob), species_prob(case[[2]]),
                 tolerance = 1e-6)
  }
  # Unnamed columns: the levels are the labels predicted
  expect_identical(levels(predict(plain, species_x[2:4, ])$.pred_class),
                   c("versicolor", "virginica"))
})

test_that("a data frame feeds a model of one input per column, by name", {
  skip_if_no_runtime()
  s <- ort_session(mixed_model())
  expected_prob <- with(pets_frame, mixed_prob(colour, size, weight))
  both <- predict(s, pets_frame)
  expect_identical(both$.pred_class, factor(pets_expected, levels = pets))
  expect_equal(prob_matrix(both[-1]), expected_prob, tolerance = 1e-6)
  expect_identical(names(both), c(".pred_class", paste0(".pred_", pets)))

  # ort_run() takes the frame as lapply(frame, matrix, ncol = 1) by hand
  by_hand <- lapply(pets_frame[c("colour", "size", "weight")], function(v) {
    matrix(as.vector(v, "any"), ncol = 1)
  })
  by_hand$colour <- matrix(as.character(pets_frame$colour), ncol = 1)
  expect_identical(ort_run(s, pets_frame), ort_run(s, by_hand))
  expect_identical(ort_run(s, pets_frame, output = "output_label"),
                   list(output_label = pets_expected))
  expect_identical(ort_run(s, pets_frame)$output_label, pets_expected)

  # A character column does as well as a factor
  chars <- transform(pets_frame, colour = as.character(colour))
  expect_identical(predict(s, chars), both)

  # Integer class labels, probabilities as a tensor: classes from the
  # graph's classlabels_ints, a negative one too
  ints <- ort_session(mixed_model(c(-1, 0, 7), zipmap = FALSE,
                                  outputs = c("label", "probabilities")))
  result <- predict(ints, pets_frame)
  expect_identical(result$.pred_class,
                   factor(c("-1", "0", "7", "0"), levels = c("-1", "0", "7")))
  expect_identical(names(result), c(".pred_class", ".pred_-1", ".pred_0",
                                    ".pred_7"))
  expect_equal(prob_matrix(result[-1]), expected_prob, tolerance = 1e-6)
  expect_identical(ort_run(ints, pets_frame)$label, c(-1, 0, 7, 0))

  # The same with int64 maps
  int_maps <- ort_session(mixed_model(c(-1, 0, 7)))
  expect_identical(predict(int_maps, pets_frame)$.pred_class,
                   result$.pred_class)

  # A probability tensor of another name is a classifier's when the model
  # holds a classifier operator
  scored <- ort_session(mixed_model(zipmap = FALSE,
                                    outputs = c("label", "scores")))
  expect_identical(predict(scored, pets_frame)$.pred_class, both$.pred_class)

  # A single [N] input by name, or the only column
  encoder <- fixture_session("label_encoder")
  words <- data.frame(n = 1:3, text = c("dog", "cow", "cat"))
  expect_identical(ort_run(encoder, words), list(id = c(2, -1, 1)))
  expect_identical(predict(encoder, words), data.frame(.pred = c(2, -1, 1)))
  expect_identical(predict(encoder, words["text"]), predict(encoder, words))
  expect_identical(predict(encoder, data.frame(w = "bird")),
                   data.frame(.pred = 3))

  # A table [N, F] of free F takes the whole frame, whatever its names
  free <- identity_model("float", list("n", "f"))
  expect_identical(predict(free, data.frame(x = 1:2, y = 3:4)),
                   data.frame(.pred_1 = c(1, 2), .pred_2 = c(3, 4)))

  # One table input: the frame is that table, as for predict()
  iris_model <- extdata_session("iris")
  expect_identical(
    ort_run(iris_model, iris[1:3, 1:4]),
    ort_run(iris_model, list(float_input = as.matrix(iris[1:3, 1:4]))))
})

test_that("a value the model cannot take is named by its row and column of the frame", {
  skip_if_no_runtime()
  mixed <- ort_session(mixed_model())
  bad <- "gr\xfcn"
  Encoding(bad) <- "UTF-8"
  frame <- transform(pets_frame, colour = as.character(colour))
  frame$colour[3] <- bad
  # Row 1 left out for its NA: the rows named are still newdata's.
  gappy <- frame
  gappy$weight[1] <- NA
  table <- identity_model("string", list("n", 2))
  ints <- identity_model("int64", list("n", 1))
  cases <- list(
    list(quote(predict(mixed, gappy)), 'but newdata[3, "colour"] is marked'),
    list(quote(ort_run(mixed, frame)), 'but x[3, "colour"] is marked'),
    list(quote(predict(table, data.frame(a = c("p", "q"), b = c("r", bad)))),
         "but newdata[2, 2] is marked"),
    list(quote(predict(ints, data.frame(x = c(NA, 1, 2.5)))),
         'cannot hold newdata[3, "x"] = 2.5.'),
    list(quote(predict(ints, matrix(c(1, 2.5)))),
         "cannot hold newdata[2, 1] = 2.5.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 class = "tessaly_input_error")
  }
})

test_that("a data frame with short columns is refused, not recycled", {
  skip_if_no_runtime()
  mixed <- ort_session(mixed_model())
  ridge_session <- ort_session(ridge_model(impute = FALSE))
  # Lists given the class by hand, as data.frame() would never make them
  short_weight <- structure(
    list(weight = c(0, 3), colour = c("red", "green", "blue", "red"),
         size = c(2, 0, 0, -1)),
    class = "data.frame", row.names = 1:4)
  short_table <- structure(list(a = 1:4, b = 1:2, c = 1:4),
                           class = "data.frame", row.names = 1:4)
  cases <- list(
    list(quote(predict(mixed, short_weight)),
         "Column 1 (`weight`) of `newdata` has 2 values, but `newdata` has 4"),
    list(quote(ort_run(mixed, short_weight)),
         "Column 1 (`weight`) of `x` has 2 values, but `x` has 4 rows"),
    list(quote(ort_run_batches(mixed, short_weight, 2)),
         "Column 1 (`weight`) of `x` has 2 values"),
    list(quote(predict(ridge_session, new_data = short_table)),
         "Column 2 (`b`) of `new_data` has 2 values"),
    list(quote(ort_run(ridge_session, short_table)),
         "Column 2 (`b`) of `x` has 2 values"),
    list(quote(ort_run_batches(ridge_session, short_table, 3)),
         "Column 2 (`b`) of `x` has 2 values")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE,
                 class = "tessaly_bad_argument")
  }
})

test_that("missing values follow na.action, and give NA rather than a class", {
  skip_if_no_runtime()
  s <- extdata_session("iris")
  cases <- iris[c(1, 51, 101), 1:4]
  cases[2, "Sepal.Width"] <- NA
  full <- predict(s, iris[c(1, 51, 101), 1:4])
  gap <- full
  gap[2, ] <- NA
  dropped <- full[-2, ]

  results <- list(
    list(na.exclude, gap),
    list("na.exclude", gap),
    list(na.omit, dropped),
    list(getOption("na.action"), dropped),
    # the model gets NaN, gives NaN probabilities and a class it falls
    # back to: predict() says NA
    list(na.pass, gap)
  )
  for (case in results) {
    expect_identical(predict(s, cases, na.action = case[[1]]), case[[2]])
  }
  expect_identical(predict(s, cases), gap)
  expect_identical(predict(s, cases, type = "class"), gap[1])
  expect_identical(predict(s, cases, type = "prob", na.action = na.omit),
                   dropped[-1])
  expect_identical(levels(predict(s, cases)$.pred_class), species)
  expect_identical(ort_run(s, cases)$output_label[2], "setosa")
  expect_error(predict(s, cases, na.action = na.fail), "missing values")

  # The whole of iris with a gap: 150 rows, NA at the gap, factor classes
  gappy <- iris[, 1:4]
  gappy[51, 1] <- NA
  pred <- predict(s, gappy)
  expect_identical(nrow(pred), 150L)
  expect_true(is.na(pred$.pred_class[51]))
  expect_identical(sum(pred$.pred_class == iris$Species, na.rm = TRUE), 145L)
  omitted <- predict(s, gappy, na.action = na.omit)
  expect_identical(rownames(omitted), as.character((1:150)[-51]))

  # A matrix: na.omit names the rows that remain by their numbers
  m <- as.matrix(cases)
  rownames(m) <- NULL
  expect_identical(rownames(predict(s, m, na.action = na.omit)),
                   c("1", "3"))
  expect_identical(.row_names_info(predict(s, m)), -3L)

  # Only the columns the model takes count
  mixed <- ort_session(mixed_model())
  frame <- pets_frame
  frame$id[1] <- NA
  frame$size[3] <- NA
  frame$colour[4] <- NA
  result <- predict(mixed, frame)
  expect_identical(as.character(result$.pred_class), c("cat", "dog", NA, NA))
  expect_identical(predict(mixed, frame, na.action = na.omit),
                   predict(mixed, pets_frame)[1:2, ])
  # A string input takes no NA: na.pass leaves that to ort_run()
  expect_error(predict(mixed, frame, na.action = na.pass),
               class = "tessaly_input_error")

  # Other models' outputs get NA rows too
  affine <- extdata_session("affine")
  x <- rbind(c(1, 2, 3), c(NA, 0, 0), c(0, 1, 0))
  out <- predict(affine, x)
  expect_identical(out$.pred_1, c(4.5, NA, 0.5))
  expect_identical(out$.pred_2, c(-1.5, NA, 0.5))
  expect_identical(predict(affine, x, na.action = na.pass)$.pred_1,
                   c(4.5, NaN, 0.5))

  expect_error(predict(s, cases, na.action = "no_such_function"),
               paste("`na.action` must be a function or the name of one,",
                     "such as na.exclude, na.omit, na.pass or na.fail, not",
                     '`"no_such_function"`.'),
               fixed = TRUE, class = "tessaly_bad_argument")
})

# Two inputs a and b [N, 1], a filled in by an Imputer, b's NaN made 0 by
# Where(IsNaN(b)): a + b, a model that turns a NaN it does not fill into a
# number.
partly_imputing <- function() {
  onnx_model(
    list(imputer("a", "a_filled", 5),
         float_constant("zero", 0),
         node("IsNaN", "b", "b_gap"),
         node("Where", c("b_gap", "zero", "b"), "b_filled"),
         node("Add", c("a_filled", "b_filled"), "y")),
    list(value_info("a", tensor_type("float", list("N", 1))),
         value_info("b", tensor_type("float", list("N", 1)))),
    list(value_info("y", tensor_type("float", list("N", 1)))))
}

test_that("a case with a missing value gets NA, whatever imputers there are", {
  skip_if_no_runtime()
  x <- rbind(c(1, 2, 3), c(NA, 0, 1), c(NaN, NA, NA), c(4, 1, 0))
  full <- ridge(x)
  gap <- replace(full, 2:3, NA)
  imputing <- ort_session(ridge_model())
  cases <- list(
    # an Imputer that replaces NaN may cover only some columns: NA rows by
    # default, every case run when asked
    list(imputing, NULL, gap),
    list(imputing, na.pass, full),
    list(imputing, na.exclude, gap),
    # no imputer, or one that replaces another value: NA rows
    list(ort_session(ridge_model(impute = FALSE)), NULL, gap),
    list(ort_session(ridge_model(replaced = -1)), NULL, gap)
  )
  for (case in cases) {
    for (newdata in list(x, as.data.frame(x))) {
      expect_equal(predict(case[[1]], newdata, na.action = case[[2]])$.pred,
                   case[[3]], tolerance = 1e-6)
    }
  }
  expect_equal(ort_run(imputing, x)[, 1], full, tolerance = 1e-6)

  # A NaN in a column no imputer fills, which the model would turn into a
  # number, gets NA as one in the column it fills does; na.pass runs both
  partial <- ort_session(partly_imputing())
  frame <- data.frame(a = c(1, NA, 2), b = c(10, 20, NA))
  expect_identical(predict(partial, frame)$.pred, c(11, NA, NA))
  expect_identical(predict(partial, frame, na.action = na.pass)$.pred,
                   c(11, 25, 2))

  # Columns fed one per input: a missing size, colour or weight leaves its
  # case out
  frame <- pets_frame
  frame$weight[2] <- NA
  frame$size[3] <- NA
  frame$colour[4] <- NA
  result <- predict(ort_session(mixed_model(impute = TRUE)), frame)
  expect_identical(as.character(result$.pred_class), c("cat", NA, NA, NA))
  expect_true(all(is.na(prob_matrix(result[2:4, -1]))))
  expect_equal(prob_matrix(result[1, -1]), mixed_prob("red", 2, 0),
               tolerance = 1e-6)
})

test_that("ZipMap classifiers keep every column and level without cases", {
  skip_if_no_runtime()
  nothing <- species_x
  nothing[] <- NA
  unsorted <- c(7, -1, 0)
  pets_nothing <- pets_frame
  pets_nothing$size <- NA
  cases <- list(
    list(fixture_session("classifier_zipmap"), species_x[0, ], species),
    list(fixture_session("classifier_zipmap"), nothing, species),
    list(fixture_session("classifier_zipmap"), as.data.frame(nothing),
         species),
    list(ort_session(mixed_model()), pets_frame[0, ], pets),
    list(ort_session(mixed_model()), pets_nothing, pets),
    # the maps' keys come sorted: so do the classes without cases
    list(ort_session(mixed_model(unsorted)), pets_frame[0, ], c("-1", "0", "7"))
  )
  for (case in cases) {
    n <- nrow(case[[2]])
    both <- predict(case[[1]], case[[2]])
    expect_identical(names(both), c(".pred_class", paste0(".pred_", case[[3]])))
    expect_identical(both$.pred_class, factor(rep(NA, n), levels = case[[3]]))
    expect_identical(prob_matrix(both[-1]),
                     matrix(NA_real_, n, length(case[[3]])))
    expect_identical(predict(case[[1]], case[[2]], type = "class"), both[1])
    expect_identical(predict(case[[1]], case[[2]], type = "prob"), both[-1])
  }
  # The same columns as with cases
  s <- ort_session(mixed_model(unsorted))
  expect_identical(names(predict(s, pets_frame)),
                   names(predict(s, pets_frame[0, ])))
})

test_that("the labels are read as the session opens, from the model it runs", {
  skip_if_no_runtime()
  # The classifier after a large constant, so that its labels lie past the
  # bytes read at a time
  big <- onnx_model(
    list(float_constant("unused", rep(1, 3e5)),
         node("LinearClassifier", "X", c("label", "probabilities"),
              list(attr_strings("classlabels_strings", species),
                   attr_floats("coefficients", t(species_coef)),
                   attr_floats("intercepts", c(0, 0.5, -0.5)),
                   attr_string("post_transform", "SOFTMAX")),
              domain = "ai.onnx.ml")),
    list(value_info("X", tensor_type("float", list("N", 3)))),
    list(value_info("label", tensor_type("string", list("N"))),
         value_info("probabilities", tensor_type("float", list("N", 3)))))
  path <- withr::local_tempfile(fileext = ".onnx")
  writeBin(big, path)
  s <- ort_session(path)
  # setosa is never predicted: only the graph names its column
  cases <- species_x[2:4, ]
  expected <- predict(s, cases)
  expect_identical(names(expected), c(".pred_class", paste0(".pred_", species)))
  expect_equal(prob_matrix(expected[-1]), species_prob(cases),
               tolerance = 1e-6)

  # Replacing the file changes nothing for the session, which runs the
  # model it loaded; a session made from bytes carries what it read
  writeBin(unlisted_classifier(), path)
  expect_identical(predict(s, cases), expected)
  carried <- ort_session(big)
  travelled <- unserialize(serialize(carried, NULL))
  expect_identical(predict(travelled, cases), expected)
})

test_that("new_data is newdata, as tidymodels spell it", {
  skip_if_no_runtime()
  s <- extdata_session("iris")
  cases <- iris[c(1, 51, 101), 1:4]
  expect_identical(predict(s, new_data = cases), predict(s, cases))
  expect_identical(predict(s, new_data = cases, type = "prob"),
                   predict(s, cases, type = "prob"))
  expect_error(predict(s, cases, new_data = cases),
               "Give `newdata` or `new_data`, not both.", fixed = TRUE,
               class = "tessaly_bad_argument")
  expect_error(predict(s, new_data = 1:4),
               "`new_data` must be a data frame or matrix, not",
               fixed = TRUE, class = "tessaly_bad_argument")
  expect_error(predict(s, new_data = iris),
               "`new_data` has 5 columns", fixed = TRUE,
               class = "tessaly_input_error")
})

test_that("a tibble in gives a tibble out", {
  skip_if_no_runtime()
  skip_if_not_installed("tibble")
  s <- extdata_session("iris")
  cases <- tibble::as_tibble(iris[c(1, 51, 101), 1:4])
  cases$Sepal.Width[2] <- NA
  result <- predict(s, cases)
  expect_s3_class(result, "tbl_df")
  expect_identical(as.character(result$.pred_class),
                   c("setosa", NA, "virginica"))
  expect_identical(nrow(predict(s, cases, na.action = na.omit)), 2L)
  expect_s3_class(predict(ort_session(mixed_model()),
                          tibble::as_tibble(pets_frame), type = "class"),
                  "tbl_df")
})

test_that("other models give their outputs by name, as KMeans does", {
  skip_if_no_runtime()
  x <- rbind(c(1, 0, 0), c(0, 1, 2), c(-1, 2, 0))

  # KMeans: a label and the score of each cluster, not a class and its
  # probabilities
  scores <- x %*% rbind(c(1, 0), c(0, 1), c(1, -1))
  kmeans <- predict(ort_session(kmeans_model()), x)
  expect_identical(kmeans, data.frame(
    .pred_label = max.col(-scores) - 1, .pred_scores_1 = scores[, 1],
    .pred_scores_2 = scores[, 2]))
  # IsolationForest: a label and a score, each [N, 1]
  score <- drop(x %*% c(1, -1, 0.5))
  expect_identical(predict(ort_session(isolation_model()), x),
                   data.frame(.pred_label = sign(score), .pred_scores = score))
  for (model in list(kmeans_model(), isolation_model())) {
    expect_error(predict(ort_session(model), x, type = "prob"),
                 paste('`type = "prob"` needs a classifier (a labels output',
                       "and a class probabilities output); this model's",
                       'outputs are "label", "scores". Use type = "both".'),
                 fixed = TRUE, class = "tessaly_bad_argument")
  }

  # One output: .pred, or .pred_1 ... .pred_k
  affine_y <- function(x) {
    sweep(x %*% rbind(c(1, 0), c(0, 1), c(1, -1)), 2, c(0.5, -0.5), "+")
  }
  affine <- extdata_session("affine")
  m <- matrix(c(1, 2, -3, 4, 0.5, 6), nrow = 2)
  expect_identical(predict(affine, m),
                   data.frame(.pred_1 = affine_y(m)[, 1],
                              .pred_2 = affine_y(m)[, 2]))
  frame <- data.frame(a = 1:2, b = c(-3, 4), c = c(TRUE, FALSE),
                      row.names = c("u", "v"))
  y <- affine_y(cbind(1:2, c(-3, 4), 1:0))
  expect_identical(predict(affine, frame),
                   data.frame(.pred_1 = y[, 1], .pred_2 = y[, 2],
                              row.names = c("u", "v")))
  expect_identical(dim(predict(affine, frame[0, ])), c(0L, 2L))
  column <- identity_model("float", list("n", 1))
  expect_identical(predict(column, data.frame(v = c(2.5, -1))),
                   data.frame(.pred = c(2.5, -1)))

  # Several outputs: .pred_<output>, rows named after newdata's
  wide <- matrix(rep(c(1, -4), 256), nrow = 2,
                 dimnames = list(c("p", "q"), NULL))
  expect_identical(predict(fixture_session("trunk"), wide),
                   data.frame(.pred_total = c(256, 0), .pred_peak = c(1, 0),
                              row.names = c("p", "q")))

  # Strings stay strings
  s <- identity_model("string", list("n", 2))
  frame <- data.frame(kind = factor(c("cat", "dog")), name = c("Tom", "Rex"))
  expected <- data.frame(.pred_1 = c("cat", "dog"), .pred_2 = c("Tom", "Rex"))
  expect_identical(predict(s, frame), expected)
  expect_identical(predict(s, as.matrix(frame)), expected)
})

test_that("predict() refuses what is not a table for a tabular model", {
  skip_if_no_runtime()
  iris_model <- extdata_session("iris")
  affine <- extdata_session("affine")
  mixed <- ort_session(mixed_model())
  free <- identity_model("float", list("n", "f"))
  string <- identity_model("string", list("n", 2))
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
    list(quote(predict(string, data.frame(kind = "cat", n = 1))),
         "tessaly_input_error",
         paste('The model\'s input "x" takes string values, but column',
               '2 (`n`) of `newdata` is a numeric column: give',
               'character or factor columns.')),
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
               'class probabilities output); this model\'s outputs are',
               '"y".')),
    list(quote(predict(iris_model, iris[, 1:4], type = "label")),
         "tessaly_bad_argument",
         '`type` must be one of "both", "class", "prob", not `"label"`.'),
    # a model of several inputs: a data frame with a column for each
    list(quote(predict(mixed, pets_frame[c("size", "id")])),
         "tessaly_input_error",
         paste("`newdata` has no column for the model's inputs \"colour\",",
               '"weight": a data frame feeds a model of several inputs one',
               "column per input, matched by name (the model's inputs are",
               '"colour", "size", "weight").')),
    list(quote(ort_run(mixed, pets_frame["colour"])), "tessaly_input_error",
         "`x` has no column for the model's inputs \"size\", \"weight\""),
    list(quote(predict(mixed, transform(pets_frame, size = "big"))),
         "tessaly_input_error",
         paste('The model\'s input "size" takes float values, but column',
               "`size` of `newdata` is a character column: give a numeric",
               "column.")),
    list(quote(ort_run(mixed, transform(pets_frame, colour = 1))),
         "tessaly_input_error",
         paste('The model\'s input "colour" takes string values, but column',
               "`colour` of `x` is a numeric column: give a character or",
               "factor column.")),
    list(quote(predict(mixed, as.matrix(pets_frame))), "tessaly_model_error",
         paste('This model has 3 inputs, "colour", "size", "weight": give',
               "`newdata` as a data frame with one column for each, by",
               "name.")),
    list(quote(predict(extdata_session("image"), matrix(1, 2, 2))),
         "tessaly_model_error",
         paste("predict() takes a model whose input is a table [N, F]; input",
               '"image" is float [N, 3, 8, 8].')),
    list(quote(predict(fixture_session("identity_float"), matrix(1, 2, 2))),
         "tessaly_model_error", 'input "x" is float of any shape.'),
    # outputs without one row per case
    list(quote(predict(fixture_session("transpose2"), matrix(1:4, 2))),
         "tessaly_output_error",
         paste("predict() gives each output as columns, one row per case,",
               'but output "y" is float [m, n]. Use ort_run() for this',
               "model."))
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[3]], fixed = TRUE, class = case[[2]])
  }
})

test_that("a plumber API serves predict() over HTTP on 127.0.0.1", {
  skip_if_no_runtime()
  for (package in c("plumber", "curl", "jsonlite", "processx")) {
    skip_if_not_installed(package)
  }
  api <- system.file("plumber", "iris", "plumber.R", package = "tessaly")
  server <- start_r(c(
    "port <- httpuv::randomPort(host = '127.0.0.1')",
    sprintf("api <- plumber::pr('%s')", api),
    "cat('port', port, '\\n')",
    "plumber::pr_run(api, host = '127.0.0.1', port = port, docs = FALSE,",
    "                quiet = TRUE)"))
  port <- NULL
  deadline <- Sys.time() + 60
  while (is.null(port) && server$is_alive() && Sys.time() < deadline) {
    server$poll_io(200)
    line <- grep("^port [0-9]+", server$read_output_lines(), value = TRUE)
    if (length(line)) port <- sub("^port ([0-9]+).*", "\\1", line[1])
  }
  expect_false(is.null(port))
  post <- function(rows, query = "") {
    body <- if (is.character(rows)) rows else jsonlite::toJSON(rows, digits = NA)
    handle <- curl::new_handle(postfields = body)
    curl::handle_setheaders(handle, "Content-Type" = "application/json")
    url <- sprintf("http://127.0.0.1:%s/predict%s", port, query)
    # The server listens a moment after it says its port.
    repeat {
      reply <- tryCatch(curl::curl_fetch_memory(url, handle = handle),
                        error = function(e) NULL)
      if (!is.null(reply) || Sys.time() > deadline) break
      Sys.sleep(0.1)
    }
    list(status = reply$status_code,
         body = jsonlite::fromJSON(rawToChar(reply$content)))
  }

  # Rows as JSON objects, a missing value as null, the fields in any order
  cases <- iris[c(1, 51, 101, 2), 1:4]
  cases[4, "Petal.Width"] <- NA
  rownames(cases) <- NULL
  expected <- predict(extdata_session("iris"), cases)
  reply <- post(cases[4:1])
  expect_identical(reply$status, 200L)
  expect_identical(reply$body$.pred_class, as.character(expected$.pred_class))
  expect_equal(prob_matrix(reply$body[-1]), prob_matrix(expected[-1]),
               tolerance = 1e-12)
  expect_equal(post(cases, "?type=prob")$body, expected[-1], tolerance = 1e-12)

  # Requests it cannot serve are answered 400, in terms of the JSON
  fields <- paste0('"Sepal.Width": 3.5, "Petal.Length": 1.4, ',
                   '"Petal.Width": 0.2')
  refusals <- list(
    list(cases[1:3], "Send an array of objects, one per case"),
    list('[{"Sepal.Length": 5.1,',
         "The request's body is not valid JSON (parse error: premature EOF)"),
    list("", "Send an array of objects, one per case"),
    list(sprintf('[{"Sepal.Length": "wide", %s}]', fields),
         paste('The field "Sepal.Length" must be a number or null in every',
               'case; case 1 has "wide".')),
    list(sprintf('[{"Sepal.Length": 5, %s}, {"Sepal.Length": "5x", %s}]',
                 fields, fields),
         'The field "Sepal.Length" must be a number or null in every case; case 2 has "5x".'),
    list(sprintf('[{"Sepal.Length": {"cm": 5}, %s}]', fields),
         'The field "Sepal.Length" must be a number or null in every case; it holds')
  )
  for (case in refusals) {
    refused <- post(case[[1]], "?type=class")
    expect_identical(refused$status, 400L, info = case[[2]])
    expect_match(refused$body$error, case[[2]], fixed = TRUE)
    expect_no_match(refused$body$error, "newdata", fixed = TRUE)
  }
  expect_identical(
    post(sprintf('[{"Sepal.Length": null, %s}]', fields))$body$.pred_class,
    NA)

  server$kill_tree()
  server$wait(5000)
  expect_false(server$is_alive())
})
