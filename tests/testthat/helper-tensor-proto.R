# A reader for the protobuf files of the ONNX project's backend test data
# (input_N.pb, output_N.pb): TensorProto of every element type tessaly moves,
# whether its values sit in raw_data or in the typed fields, and SequenceProto
# of tensors. A file does not say which message it holds; the model's
# declared type of that input or output does.

# One varint at `pos`, for keys and lengths (below 2^53).
pb_varint <- function(bytes, pos) {
  value <- 0
  scale <- 1
  repeat {
    if (pos > length(bytes)) stop("truncated protobuf varint")
    b <- as.integer(bytes[pos])
    value <- value + (b %% 128L) * scale
    pos <- pos + 1L
    if (b < 128L) break
    scale <- scale * 128
  }
  list(value = value, pos = pos)
}

# The fields of one message: their numbers and, for each, its bytes as they
# stand in the file (a varint's bytes, 4 or 8 fixed bytes, or the payload of
# a length-delimited field).
pb_fields <- function(bytes) {
  numbers <- integer()
  payloads <- list()
  pos <- 1L
  n <- length(bytes)
  while (pos <= n) {
    key <- pb_varint(bytes, pos)
    pos <- key$pos
    wire <- key$value %% 8
    if (wire == 0) {
      end <- pos
      while (end <= n && as.integer(bytes[end]) >= 128L) end <- end + 1L
      len <- end - pos + 1L
    } else if (wire == 2) {
      l <- pb_varint(bytes, pos)
      pos <- l$pos
      len <- l$value
    } else if (wire == 1) {
      len <- 8L
    } else if (wire == 5) {
      len <- 4L
    } else {
      stop("unsupported protobuf wire type ", wire)
    }
    if (pos + len - 1L > n) stop("truncated protobuf field")
    numbers <- c(numbers, as.integer(key$value %/% 8))
    payloads[[length(payloads) + 1L]] <- bytes[pos - 1L + seq_len(len)]
    pos <- pos + len
  }
  list(number = numbers, payload = payloads)
}

# Every occurrence of a field, one raw vector each (repeated messages and
# strings).
pb_each <- function(fields, number) fields$payload[fields$number %in% number]

# A repeated number field, packed or not: its occurrences laid end to end
# are the packed encoding either way.
pb_packed <- function(fields, number) {
  do.call(c, c(list(raw()), pb_each(fields, number)))
}

# Packed varints as the two 32-bit halves of each 64-bit value, as doubles:
# exact for every value, where one double is not.
pb_varint_halves <- function(bytes) {
  if (length(bytes) == 0L) return(list(lo = numeric(), hi = numeric()))
  b <- as.integer(bytes)
  last <- b < 128L
  if (!last[length(b)]) stop("truncated protobuf varint")
  value <- cumsum(c(1L, last[-length(b)]))
  k <- seq_along(b) - which(c(TRUE, last[-length(b)]))[value]
  bits <- b %% 128L
  # Byte k holds bits 7k to 7k + 6; byte 4 straddles the halves.
  lo <- ifelse(k < 4L, bits * 128^pmin(k, 3L),
               ifelse(k == 4L, (bits %% 16L) * 2^28, 0))
  hi <- ifelse(k == 4L, bits %/% 16L,
               ifelse(k > 4L, bits * 2^pmax(7 * k - 32, 0), 0))
  list(lo = as.vector(rowsum(lo, value)),
       hi = as.vector(rowsum(hi, value)) %% 2^32)
}

signed32 <- function(x) ifelse(x >= 2^31, x - 2^32, x)

# The bytes of whole numbers (doubles, each below 256^size), `size` bytes
# each, least significant first, in the order of `x`. (R's integers cannot
# carry -2^31, their NA, so halves go through bytes.)
little_endian <- function(x, size) {
  x <- as.vector(x)
  as.raw(as.vector(t(outer(x, 256^(seq_len(size) - 1L), `%/%`) %% 256)))
}

# 64-bit integers from their halves: doubles when a double holds every value
# exactly, else bit64::integer64.
int64_values <- function(lo, hi, signed) {
  negative <- signed & hi >= 2^31
  small <- if (signed) hi < 2^21 | hi >= 2^32 - 2^21 else hi < 2^21
  if (all(small)) return(ifelse(negative, (hi - 2^32) * 2^32 + lo, hi * 2^32 + lo))
  if (!signed && any(hi >= 2^31)) {
    stop("uint64 values of 2^63 or more are beyond integer64")
  }
  # bit64's methods keep the class through subsetting and dim().
  if (!requireNamespace("bit64", quietly = TRUE)) {
    stop("64-bit integers beyond 2^53 need the bit64 package")
  }
  bits <- little_endian(rbind(lo, hi), 4L)
  structure(readBin(bits, "double", length(lo), 8, endian = "little"),
            class = "integer64")
}

# IEEE half precision from its 16 bits.
float16_values <- function(bits) {
  sign <- ifelse(bits >= 32768, -1, 1)
  exponent <- (bits %/% 1024) %% 32
  fraction <- bits %% 1024
  sign * ifelse(exponent == 0, fraction * 2^-24,
                ifelse(exponent == 31, ifelse(fraction == 0, Inf, NaN),
                       (1 + fraction / 1024) * 2^(exponent - 15)))
}

# bfloat16 is the upper half of a float.
bfloat16_values <- function(bits) {
  raw32 <- little_endian(rbind(0, bits), 2L)
  readBin(raw32, "double", length(bits), 4, endian = "little")
}

# ONNX's element type codes, by the names tessaly gives them.
onnx_element_types <- c(`1` = "float", `2` = "uint8", `3` = "int8",
                        `4` = "uint16", `5` = "int16", `6` = "int32",
                        `7` = "int64", `8` = "string", `9` = "bool",
                        `10` = "float16", `11` = "double", `12` = "uint32",
                        `13` = "uint64", `16` = "bfloat16")

# Values from raw_data: little-endian elements of the tensor's type.
raw_values <- function(raw, type) {
  n <- length(raw)
  u16 <- function() readBin(raw, "integer", n / 2, 2, signed = FALSE,
                            endian = "little")
  # 32-bit words from 16-bit halves: R's integers have no -2^31.
  u32 <- function() {
    h <- u16()
    odd <- seq_len(n / 4) * 2L - 1L
    h[odd] + 65536 * h[odd + 1L]
  }
  halves <- function() {
    h <- u32()
    odd <- seq_len(n / 8) * 2L - 1L
    list(lo = h[odd], hi = h[odd + 1L])
  }
  switch(type,
    float = readBin(raw, "double", n / 4, 4, endian = "little"),
    double = readBin(raw, "double", n / 8, 8, endian = "little"),
    int8 = as.numeric(readBin(raw, "integer", n, 1, signed = TRUE)),
    uint8 = as.numeric(as.integer(raw)),
    int16 = as.numeric(readBin(raw, "integer", n / 2, 2, endian = "little")),
    uint16 = as.numeric(u16()),
    int32 = signed32(u32()),
    uint32 = u32(),
    int64 = with(halves(), int64_values(lo, hi, TRUE)),
    uint64 = with(halves(), int64_values(lo, hi, FALSE)),
    bool = as.integer(raw) != 0L,
    float16 = float16_values(u16()),
    bfloat16 = bfloat16_values(u16()),
    stop("raw_data of type ", type, " is not read")
  )
}

# Values from the typed fields: float_data (4), int32_data (5, which also
# carries the 8- and 16-bit types, bool and the bits of the 16-bit floats),
# string_data (6), int64_data (7), double_data (10), uint64_data (11).
typed_values <- function(fields, type) {
  fixed <- function(number, size) {
    raw <- pb_packed(fields, number)
    readBin(raw, "double", length(raw) / size, size, endian = "little")
  }
  varints <- function(number) pb_varint_halves(pb_packed(fields, number))
  switch(type,
    float = fixed(4, 4),
    double = fixed(10, 8),
    int8 = , int16 = , int32 = signed32(varints(5)$lo),
    uint8 = , uint16 = varints(5)$lo,
    bool = varints(5)$lo != 0,
    float16 = float16_values(varints(5)$lo),
    bfloat16 = bfloat16_values(varints(5)$lo),
    int64 = with(varints(7), int64_values(lo, hi, TRUE)),
    uint32 = varints(11)$lo,
    uint64 = with(varints(11), int64_values(lo, hi, FALSE)),
    string = vapply(pb_each(fields, 6), function(s) {
      text <- rawToChar(s)
      Encoding(text) <- "UTF-8"
      text
    }, character(1)),
    stop("typed values of type ", type, " are not read")
  )
}

# A TensorProto as list(kind = "tensor", type, dims, values), with its values
# in row-major order: doubles for every number type (64-bit integers as
# int64_values() gives them), logicals for bool, character for string.
# `declared` is the element type the model declares: test data written
# before numpy knew bfloat16 holds bfloat16 values as their bits, typed
# uint16.
tensor_proto <- function(bytes, declared = "") {
  fields <- pb_fields(bytes)
  dims <- with(pb_varint_halves(pb_packed(fields, 1)), hi * 2^32 + lo)
  code <- pb_each(fields, 2)
  code <- if (length(code)) pb_varint(code[[1]], 1L)$value else 0
  type <- unname(onnx_element_types[as.character(code)])
  if (is.na(type)) stop("tensors of ONNX element type ", code, " are not read")
  if (type == "uint16" && declared == "bfloat16") type <- "bfloat16"
  if (length(pb_each(fields, 14)) &&
      pb_varint(pb_each(fields, 14)[[1]], 1L)$value == 1) {
    stop("tensors with external data are not read")
  }
  raw <- pb_each(fields, 9)
  values <- if (length(raw)) raw_values(raw[[1]], type) else
    typed_values(fields, type)
  if (length(values) != prod(dims)) {
    stop(sprintf("a %s tensor of dims [%s] holds %d values", type,
                 paste(dims, collapse = ", "), length(values)))
  }
  list(kind = "tensor", type = type, dims = dims, values = values)
}

# A SequenceProto of tensors (elem_type 1, tensor_values in field 3) as
# list(kind = "sequence", values = <list of tensors>).
sequence_proto <- function(bytes, declared = "") {
  fields <- pb_fields(bytes)
  code <- pb_each(fields, 2)
  code <- if (length(code)) pb_varint(code[[1]], 1L)$value else 0
  if (code != 1 || length(pb_each(fields, 4:7))) {
    stop("only sequences of tensors are read")
  }
  list(kind = "sequence",
       values = lapply(pb_each(fields, 3), tensor_proto, declared))
}

# The value in `path`, read as the message its declared type (as
# ort_signature() gives it) calls for: a tensor for an element type such as
# "float", a sequence of tensors for "sequence<float>".
read_value_proto <- function(path, type) {
  bytes <- readBin(path, "raw", file.size(path))
  if (startsWith(type, "sequence<")) {
    sequence_proto(bytes, sub("^sequence<(.*)>$", "\\1", type))
  } else {
    tensor_proto(bytes, type)
  }
}

read_tensor_proto <- function(path) {
  tensor_proto(readBin(path, "raw", file.size(path)))
}
