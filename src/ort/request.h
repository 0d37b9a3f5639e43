// What the two routines whose first argument R hands over unconverted take
// there: the one place that says it, and the one place that reads it.
//
// The run routine (ort_run) takes a session handle, for the one-array run
// whose data, shape and names come in its converted arguments; or a request,
// a named list whose first name says its kind (the converted arguments are
// then unused). The kinds, their forms and what each answers:
//
//   list(session = <session handle>,
//        feeds = <named list: an R value or an ort_value per input fed>,
//        shapes = <list: NULL or integer dims, one per feed>,
//        outputs = <character, or NULL for every output>,
//        integer64 = <TRUE or FALSE>,
//        and after those, by name and each at most once:
//        run_options = <NULL or list(tag, log_level)>,
//        frame = <NULL, or list(name, columns, rows): the data frame the
//                 feeds were made of, for messages (run.cpp)>,
//        rows = <c(first, count), or c(first, count, from, to)>,
//        bound = <NULL, or the binder the batch before returned>)
//     runs the model once and answers a named list of the outputs asked
//     for, each a new R value; with `rows`, one batch of a run in batches,
//     answering the binder or the bound outputs (batches.h)
//   list(as_values = <run request without rows>)
//     the same run, its outputs kept in the runtime: list(outputs = <named
//     list of ort_values>, bytes = <what they take>)
//   list(run_value = <session handle>, value = <ort_value>,
//        input = <the model's only input>, output = <an output's name>)
//     the same run of one value, its output kept as an ort_value (or NULL
//     where an optional output is empty)
//   list(close = <session handle>)
//     frees the session now (or once the calls using it return), and the
//     free blocks of the outputs' pool: NULL
//   list(profile_end = <session handle>)
//     ends the session's profiling: the trace's path, or NULL
//   list(share = <session handle>, owner = <R session object>)
//     a new handle on the same session, keeping `owner` alive
//   list(cut = <named list of feeds>, rows = c(first, count))
//     those rows of every feed, as new R values (batches.h)
//   list(bind = <list of named lists of outputs>, rows = <rows of each>)
//     the parts bound as the batches of one run are (batches.h)
//   list(value = <R data>, type = <element type name>,
//        shape = <integer dims, or NULL for dim(value) or its length>)
//     an ort_value (value.h) holding the data, converted as an input is
//   list(as_r = <ort_value>, integer64 = <TRUE or FALSE>)
//     the value's contents as the run gives an output
//   list(usable = <ort_value>)
//     whether the value is this process's: FALSE for one restored from a
//     file, sent from another process or made before this one was forked
//   list(value_memory = NULL)
//     c(values = <values alive in this process>, bytes = <their bytes>)
//   list(collect = TRUE), list(collect = FALSE)
//     TRUE when the pooled outputs and kept values made since the last
//     young collection call for one, which R code then makes before it
//     sends list(collect = FALSE) (output_memory.h)
//   list(output_memory = NULL)
//     c(live, live_bytes, free, free_bytes): the pooled outputs alive and
//     the free blocks of their pool (output_memory.h)
//
// The session routine (ort_create_session) takes the environment handle, or
//   list(env = <environment handle>, and after it, by name and each at most
//        once: session = <the R session object the handle keeps>,
//        bytes = <the model's bytes>, log_level, profile, optimized_model,
//        free_dims, free_dim_denotations, config, custom_ops,
//        expect = <list(model, external): the hashes of its files>,
//        allow_spinning)
// whose fields session.cpp reads.
//
// A request of a known kind that is not of its form is refused in that
// kind's words, naming the form; a list of another first name, with a
// message that lists the kinds. Every refusal is a tessaly_bad_argument.
#ifndef TESSALY_ORT_REQUEST_H
#define TESSALY_ORT_REQUEST_H

#include <Rcpp.h>

#include <string>

namespace tessaly {

// The answer to `first`, the run routine's first argument, when it is a
// request; nullptr when it is not a list (the one-array run's handle).
SEXP answer_request(SEXP first);

// `x`, checked to be a request of kind `kind` ("run", "close", ...).
SEXP request_of(const char* kind, SEXP x);

// `first`, the session routine's first argument, checked, when it is a
// request; R_NilValue when it is not a list (the environment handle alone).
SEXP session_request(SEXP first);

// Refuses a request of kind `kind` whose fields are of its form but not
// what they hold: "A <kind> request is <form>: <problem>."
[[noreturn]] void refuse_request(const char* kind, const std::string& problem);

}  // namespace tessaly

#endif
