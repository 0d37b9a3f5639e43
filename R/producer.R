# The producer_version field of an ONNX model (field 3 of the protobuf
# message ModelProto), which the runtime does not report. Only the top-level
# fields are read; the graph is skipped over. `chunk`: bytes read at a time.
producer_version <- function(model, chunk = 2^20) {
  tryCatch(read_producer_version(model, chunk), error = function(e) "")
}

# The fields are walked over bytes held in memory, read from a file a large
# chunk at a time: read byte by byte, a model of many small fields took
# seconds. A length past the end of the model, a varint of more than 10
# bytes or an unknown wire type ends the walk with "", as does the end of
# the model; lengths are checked against the model's size before anything
# is read or skipped.
read_producer_version <- function(model, chunk) {
  # At least a key, a length and some bytes of the next field per read.
  chunk <- max(chunk, 64)
  if (is.raw(model)) {
    size <- length(model)
    read <- function(from, n) model[from - 1 + seq_len(n)]
  } else {
    size <- file.size(model)
    if (is.na(size)) return("")
    con <- file(model, "rb")
    on.exit(close(con))
    read <- function(from, n) {
      seek(con, from - 1)
      readBin(con, "raw", n)
    }
  }
  # bytes[pos] is byte offset + pos of the model. Within a chunk that does
  # not reach the end, pos stays 20 bytes (a key and a length) from its end.
  bytes <- integer()
  offset <- 0
  pos <- 1
  more <- size > 0
  limit <- 0
  varint <- function() {
    last <- which(bytes[pos:min(pos + 9, length(bytes))] < 128L)[1L]
    if (is.na(last)) stop("a bad or truncated varint")
    value <- sum((bytes[pos - 1 + seq_len(last)] %% 128L) *
                   128^(seq_len(last) - 1))
    pos <<- pos + last
    value
  }
  repeat {
    if (pos > limit) {
      if (!more) return("")
      at <- offset + pos
      bytes <- as.integer(read(at, min(chunk, size - at + 1)))
      offset <- at - 1
      pos <- 1
      more <- offset + length(bytes) < size
      limit <- if (more) length(bytes) - 20 else length(bytes)
      if (pos > limit) return("")
    }
    key <- bytes[pos]
    if (key < 128L) {
      pos <- pos + 1
    } else if (pos < length(bytes) && bytes[pos + 1] < 128L) {
      key <- key - 128L + bytes[pos + 1] * 128L
      pos <- pos + 2
    } else {
      key <- varint()
    }
    wire <- key %% 8
    if (wire == 0) {
      if (pos > length(bytes)) return("")
      if (bytes[pos] < 128L) pos <- pos + 1 else varint()
    } else if (wire == 2) {
      if (pos > length(bytes)) return("")
      n <- bytes[pos]
      if (n < 128L) pos <- pos + 1 else n <- varint()
      if (offset + pos - 1 + n > size) return("")
      if (key == 26) {  # field 3
        text <- if (pos - 1 + n <= length(bytes)) {
          as.raw(bytes[pos - 1 + seq_len(n)])
        } else {
          read(offset + pos, n)
        }
        return(utf8_text(text))
      }
      pos <- pos + n
    } else if (wire == 1) {
      pos <- pos + 8
    } else if (wire == 5) {
      pos <- pos + 4
    } else {
      return("")
    }
  }
}

utf8_text <- function(bytes) {
  text <- rawToChar(bytes)
  if (validUTF8(text)) Encoding(text) <- "UTF-8"
  text
}
