# A reader for the ONNX TensorProto files (input_0.pb, output_0.pb) of the
# ONNX project's backend test data: just the fields those files use.

pb_varint <- function(bytes, pos) {
  value <- 0
  scale <- 1
  repeat {
    b <- as.integer(bytes[pos])
    value <- value + (b %% 128) * scale
    pos <- pos + 1L
    if (b < 128) break
    scale <- scale * 128
  }
  list(value = value, pos = pos)
}

pb_varints <- function(bytes) {
  out <- numeric()
  pos <- 1L
  while (pos <= length(bytes)) {
    v <- pb_varint(bytes, pos)
    out <- c(out, v$value)
    pos <- v$pos
  }
  out
}

# Two's complement for 64-bit varints read as doubles.
pb_signed <- function(x) ifelse(x >= 2^63, x - 2^64, x)

pb_int64 <- function(raw) {
  halves <- readBin(raw, "integer", n = length(raw) / 4, size = 4,
                    endian = "little")
  lo <- halves[c(TRUE, FALSE)]
  hi <- halves[c(FALSE, TRUE)]
  ifelse(lo < 0, lo + 2^32, lo) + hi * 2^32
}

# ONNX data types the conformance run feeds: float, int32, int64, double.
tensor_types <- c(`1` = "float", `6` = "int32", `7` = "int64", `11` = "double")

read_tensor_proto <- function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  dims <- numeric()
  type <- NA_integer_
  raw_data <- NULL
  values <- numeric()
  pos <- 1L
  while (pos <= length(bytes)) {
    key <- pb_varint(bytes, pos)
    pos <- key$pos
    field <- key$value %/% 8
    wire <- key$value %% 8
    if (wire == 0) {
      v <- pb_varint(bytes, pos)
      pos <- v$pos
      if (field == 1) dims <- c(dims, v$value)
      if (field == 2) type <- as.integer(v$value)
      if (field %in% c(5, 7)) values <- c(values, pb_signed(v$value))
    } else if (wire == 2) {
      len <- pb_varint(bytes, pos)
      pos <- len$pos
      payload <- bytes[seq_len(len$value) + pos - 1L]
      pos <- pos + len$value
      if (field == 1) dims <- c(dims, pb_varints(payload))
      if (field == 4) values <- readBin(payload, "double", len$value / 4, 4)
      if (field %in% c(5, 7)) values <- pb_signed(pb_varints(payload))
      if (field == 10) values <- readBin(payload, "double", len$value / 8, 8)
      if (field == 9) raw_data <- payload
    } else if (wire == 5) {
      pos <- pos + 4L
    } else if (wire == 1) {
      pos <- pos + 8L
    } else {
      stop("unsupported protobuf wire type ", wire, " in ", path)
    }
  }
  type_name <- tensor_types[as.character(type)]
  if (!is.null(raw_data) && !is.na(type_name)) {
    n <- length(raw_data)
    values <- switch(type_name,
      float = readBin(raw_data, "double", n / 4, 4, endian = "little"),
      double = readBin(raw_data, "double", n / 8, 8, endian = "little"),
      int32 = as.numeric(readBin(raw_data, "integer", n / 4, 4,
                                 endian = "little")),
      int64 = pb_int64(raw_data)
    )
  }
  # Sequence and optional protos share field numbers with tensors; what does
  # not add up to a tensor is not one.
  if (length(values) != prod(dims)) type_name <- NA_character_
  list(dims = dims, type = unname(type_name), values = values)
}
