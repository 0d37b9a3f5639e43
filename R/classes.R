# What a model's graph says about classification, which the runtime does not
# report: the ai.onnx.ml classifier operators in it (LinearClassifier,
# SVMClassifier, TreeEnsembleClassifier) and the class labels they and
# ZipMap carry (classlabels_strings, or classlabels_ints or
# classlabels_int64s as the operator names them), in the order of
# the probability columns. Read from the model's bytes: the top-level graph's
# nodes and, of each node, its op_type, domain and those two attributes;
# everything else (weights, large attributes) is skipped by its length.

classifier_ops <- c("LinearClassifier", "SVMClassifier",
                    "TreeEnsembleClassifier")

# list(classifier = TRUE when a classifier operator is in the graph,
#      classes = a list of the distinct class label sets, as character).
# A model that cannot be read gives no classifier and no classes.
graph_classes <- function(session) {
  none <- list(classifier = FALSE, classes = list())
  model <- .subset2(session, "bytes") %||% .subset2(session, "model")
  if (is.null(model)) return(none)
  tryCatch(read_graph_classes(model), error = function(e) none)
}

read_graph_classes <- function(model) {
  src <- graph_source(model)
  on.exit(src$close())
  classifier <- FALSE
  classes <- list()
  graph <- graph_find(src, 1, src$size + 1, 7)  # ModelProto.graph
  if (is.null(graph)) return(list(classifier = FALSE, classes = list()))
  pos <- graph$start
  end <- graph$start + graph$length
  while (pos < end) {
    field <- graph_next(src, pos, end)
    pos <- field$next_pos
    if (field$number != 1 || field$wire != 2) next  # GraphProto.node
    node <- read_node(src, field$start, field$start + field$length)
    if (node$domain == "ai.onnx.ml" && node$op %in% classifier_ops) {
      classifier <- TRUE
    }
    if (!is.null(node$classes)) classes <- c(classes, list(node$classes))
  }
  list(classifier = classifier, classes = unique(classes))
}

# A NodeProto's op_type (field 4), domain (7) and class labels (attribute 5).
read_node <- function(src, from, to) {
  node <- list(op = "", domain = "", classes = NULL)
  pos <- from
  while (pos < to) {
    field <- graph_next(src, pos, to)
    pos <- field$next_pos
    if (field$wire != 2) next
    if (field$number == 4) {
      node$op <- rawToChar(src$read(field$start, field$length))
    } else if (field$number == 7) {
      node$domain <- rawToChar(src$read(field$start, field$length))
    } else if (field$number == 5) {
      labels <- read_class_labels(src, field$start,
                                  field$start + field$length)
      if (!is.null(labels)) node$classes <- labels
    }
  }
  node
}

# An AttributeProto's values when it is classlabels_strings (field 9, one
# string each) or classlabels_ints / classlabels_int64s (field 8, varints,
# packed or not);
# NULL for any other attribute. Serializers write the name (field 1) first,
# so a large attribute is left after its first field.
read_class_labels <- function(src, from, to) {
  first <- graph_next(src, from, to)
  if (first$number != 1 || first$wire != 2 || first$length > 64) return(NULL)
  name <- rawToChar(src$read(first$start, first$length))
  numbers <- name %in% c("classlabels_ints", "classlabels_int64s")
  if (!numbers && name != "classlabels_strings") return(NULL)
  bytes <- src$read(first$next_pos, to - first$next_pos)
  labels <- character()
  pos <- 1
  while (pos <= length(bytes)) {
    field <- graph_next_raw(bytes, pos)
    pos <- field$next_pos
    if (!numbers && field$number == 9 && field$wire == 2) {
      labels <- c(labels,
                  utf8_text(bytes[field$start - 1 + seq_len(field$length)]))
    } else if (numbers && field$number == 8) {
      values <- if (field$wire == 0) {
        bytes[field$start - 1 + seq_len(field$next_pos - field$start)]
      } else if (field$wire == 2) {
        bytes[field$start - 1 + seq_len(field$length)]
      }
      labels <- c(labels, format_int64(decode_varints(values)))
    }
  }
  labels
}

# Where the model's bytes are read from: a raw vector, or a file read a
# few bytes at a time where a field is, so that a large model is never held.
graph_source <- function(model) {
  if (is.raw(model)) {
    return(list(size = length(model), close = function() NULL,
                read = function(from, n) model[from - 1 + seq_len(n)]))
  }
  size <- file.size(model)
  if (is.na(size)) stop("the model's file is gone")
  con <- file(model, "rb")
  list(size = size, close = function() close(con),
       read = function(from, n) {
         seek(con, from - 1)
         readBin(con, "raw", n)
       })
}

# The first field numbered `number` with a length between from and to.
graph_find <- function(src, from, to, number) {
  pos <- from
  while (pos < to) {
    field <- graph_next(src, pos, to)
    if (field$number == number && field$wire == 2) return(field)
    pos <- field$next_pos
  }
  NULL
}

# The field at `pos` (a key and a length need at most 20 bytes).
graph_next <- function(src, pos, to) {
  head <- src$read(pos, min(20, to - pos))
  field <- graph_next_raw(head, 1)
  field$start <- field$start + pos - 1
  field$next_pos <- field$next_pos + pos - 1
  if (field$next_pos > to) stop("a field runs past its message")
  field
}

# The field at `pos` of `bytes`: its number, wire type, where its value
# starts, its length (for wire type 2) and where the next field starts.
graph_next_raw <- function(bytes, pos) {
  key <- read_varint(bytes, pos)
  wire <- key$value %% 8
  start <- key$pos
  length <- 0
  next_pos <- switch(as.character(wire),
    "0" = read_varint(bytes, start)$pos,
    "1" = start + 8,
    "5" = start + 4,
    "2" = {
      size <- read_varint(bytes, start)
      start <- size$pos
      length <- size$value
      start + length
    },
    stop("an unknown wire type"))
  list(number = key$value %/% 8, wire = wire, start = start, length = length,
       next_pos = next_pos)
}

# A varint below 2^53 (a key or a length) at `pos`.
read_varint <- function(bytes, pos) {
  value <- 0
  scale <- 1
  repeat {
    if (pos > length(bytes) || scale > 2^49) stop("a bad varint")
    b <- as.integer(bytes[pos])
    value <- value + (b %% 128L) * scale
    pos <- pos + 1
    if (b < 128L) return(list(value = value, pos = pos))
    scale <- scale * 128
  }
}

# Packed or single int64 varints, negative ones (ten bytes, two's
# complement) included, as doubles: class labels are small whole numbers.
decode_varints <- function(bytes) {
  bytes <- as.integer(bytes)
  ends <- which(bytes < 128L)
  starts <- c(1L, utils::head(ends, -1L) + 1L)
  vapply(seq_along(ends), function(i) {
    groups <- bytes[starts[i]:ends[i]] %% 128L
    bits <- unlist(lapply(groups, function(g) as.integer(intToBits(g))[1:7]))
    bits <- c(bits, integer(64))[1:64]
    if (bits[64] == 1L) {
      -(sum((1L - bits[1:63]) * 2^(0:62)) + 1)
    } else {
      sum(bits * 2^(0:63))
    }
  }, numeric(1))
}

format_int64 <- function(x) format(x, scientific = FALSE, trim = TRUE)
