# Reads a valgrind log of the test suite and sorts its reports: those whose
# first frame outside valgrind's own wrappers is in tessaly's library count
# against the package; the others (inside libR, libonnxruntime, ...) are
# listed by library. Exits non-zero when the package has any.
#
# A block lost because tessaly skipped a destructor was allocated by whoever
# made it, often the runtime: lost blocks whose allocation passed through
# tessaly at any depth are also listed, with their bytes, so that a loss
# that grows with the number of calls can be told from the runtime's own
# one-time allocations.
args <- commandArgs(trailingOnly = TRUE)
log <- readLines(args[[1]], warn = FALSE)
label <- if (length(args) > 1) args[[2]] else basename(args[[1]])
pid <- sub("^.*==([0-9]+)== Memcheck.*$", "\\1",
           log[grep("==[0-9]+== Memcheck", log)[1]])
# Test output can share a line with valgrind's, so match anywhere in it.
tagged <- grepl(sprintf("==%s==", pid), log, fixed = TRUE)
lines <- sub(sprintf("^.*==%s== ?", pid), "", log[tagged])
starts <- grep(paste0(
  "^(Invalid|Conditional|Use of uninitialised|Source and destination|",
  "Mismatched|Syscall param|Argument|[0-9,]+ (\\([0-9,]+ direct, [0-9,]+ ",
  "indirect\\) )?bytes in [0-9,]+ blocks are definitely lost)"), lines)
# A frame of tessaly's own code: in its library, or in one of its units.
# Not any file under the installed package: ONNX Runtime's library is
# installed beside tessaly's, in tessaly/libs/.
units <- sub("\\.(cpp|h)$", "",
             list.files(c("src", "src/ort", "src/absent"), "\\.(cpp|h)$"))
ours <- sprintf("tessaly\\.so|\\((%s)\\.(cpp|h):",
                paste(unique(units), collapse = "|"))
owner <- character()
through <- character()
for (s in starts) {
  frames <- character()
  i <- s + 1L
  while (i <= length(lines) && grepl("^ +(at|by) ", lines[i])) {
    frames <- c(frames, lines[i])
    i <- i + 1L
  }
  frames <- frames[!grepl("vgpreload|valgrind|vg_replace_malloc", frames)]
  # Code inlined into a function (the standard library's, the runtime's
  # C++ wrapper) is listed at that function's address: the first frame is
  # every line at the first address.
  address <- sub("^ +(at|by) (0x[0-9A-Fa-f]+):.*$", "\\2", frames)
  first <- if (length(frames)) frames[address == address[1]] else ""
  lib <- if (any(grepl(ours, first))) {
    "tessaly"
  } else if (grepl("\\(in ([^)]+)\\)", first[1])) {
    basename(sub("^.*\\(in ([^)]+)\\).*$", "\\1", first[1]))
  } else {
    "other"
  }
  owner <- c(owner, lib)
  if (grepl("definitely lost", lines[s]) && lib != "tessaly" &&
      any(grepl(ours, frames))) {
    through <- c(through, lines[s])
  }
}
summary_line <- grep("ERROR SUMMARY", lines, value = TRUE)
lost <- grep("definitely lost:", lines, value = TRUE)
cat(sprintf("valgrind (%s): %s\n", label, tail(summary_line, 1)))
cat(sprintf("  %s\n", tail(lost, 1)))
tab <- table(factor(owner, levels = unique(c("tessaly", owner))))
for (lib in names(tab)) cat(sprintf("  reports whose first frame is in %s: %d\n", lib, tab[[lib]]))
if (length(through)) {
  bytes <- sum(as.numeric(gsub(",", "", sub("^([0-9,]+).*", "\\1", through))))
  cat(sprintf("  of those, lost blocks allocated through tessaly: %d records, %s bytes\n",
              length(through), format(bytes, big.mark = ",")))
  cat(sprintf("    %s\n", through), sep = "")
}
if (sum(owner == "tessaly") > 0) {
  for (s in starts[owner == "tessaly"]) cat(lines[s:min(s + 12, length(lines))], sep = "\n")
  quit(status = 1)
}
