// Options of one run, asked for from R: the tag the runtime's log lines for
// the run carry, and the least severe of its messages it logs for the run.
#ifndef TESSALY_ORT_RUN_OPTIONS_H
#define TESSALY_ORT_RUN_OPTIONS_H

#include "handles.h"

#include <optional>

namespace tessaly {

// The options a run request's `run_options` field asks for:
// list(tag = <string>, log_level = <integer from 0, verbose, to 4, fatal>),
// either one left out, or NULL for none. A run without them uses the
// options its session keeps for every run. A run with them has options of
// its own, made here, and its interrupt watch sets their terminate flag: a
// tag and a level set on the session's options would outlive the run.
std::optional<Ort::RunOptions> run_options_of(SEXP field);

}  // namespace tessaly

#endif
