// Options of one run (see run_options.h).
#include "run_options.h"

#include "r_api.h"

#include <cstring>

namespace tessaly {

// Only NULL gives an empty optional; an empty list, which needs no names, still gives the run
// options of its own, with nothing set. Entries are applied in list order, so a repeated name
// takes its last value.
std::optional<Ort::RunOptions> run_options_of(SEXP field) {
  if (field == R_NilValue) return std::nullopt;
  SEXP names = Rf_getAttrib(field, R_NamesSymbol);
  if (TYPEOF(field) != VECSXP ||
      (XLENGTH(field) > 0 && TYPEOF(names) != STRSXP)) {
    fail(Failure::bad_argument,
         "`run_options` must be a named list of tag and log_level.");
  }
  Ort::RunOptions options;
  for (R_xlen_t i = 0; i < XLENGTH(field); ++i) {
    const char* name = CHAR(STRING_ELT(names, i));
    SEXP value = VECTOR_ELT(field, i);
    // An entry given as NULL counts as left out, and its name is not checked.
    if (value == R_NilValue) continue;
    if (std::strcmp(name, "tag") == 0) {
      if (TYPEOF(value) != STRSXP || XLENGTH(value) != 1 ||
          STRING_ELT(value, 0) == NA_STRING ||
          Rf_getCharCE(STRING_ELT(value, 0)) == CE_BYTES) {
        fail(Failure::bad_argument,
             "`run_options$tag` must be a single string.");
      }
      options.SetRunTag(r::utf8_of(STRING_ELT(value, 0)).c_str());
    } else if (std::strcmp(name, "log_level") == 0) {
      // Needs R's integer type: 2L passes and 2 does not. NA_integer_ is the smallest int, so the
      // lower bound turns it away.
      if (TYPEOF(value) != INTSXP || XLENGTH(value) != 1 ||
          INTEGER_RO(value)[0] < ORT_LOGGING_LEVEL_VERBOSE ||
          INTEGER_RO(value)[0] > ORT_LOGGING_LEVEL_FATAL) {
        fail(Failure::bad_argument,
             "`run_options$log_level` must be an integer from 0 (verbose) "
             "to 4 (fatal).");
      }
      options.SetRunLogSeverityLevel(INTEGER_RO(value)[0]);
    } else {
      fail(Failure::bad_argument,
           "`run_options` has no option \"%s\"; it takes tag and log_level.",
           name);
    }
  }
  return options;
}

}  // namespace tessaly
