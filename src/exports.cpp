// Entry point, routine table and the eight .Call routines.
//
// Written by hand rather than generated: every routine converts its
// arguments into named locals from the last position to the first, so the
// conversion order (and so which error a caller sees when several arguments
// are wrong) is fixed here and not left to the compiler's evaluation order of
// function arguments.
//
// Each routine has the same shape:
//   BEGIN_RCPP            caches `stop`, opens the guarded region
//   TESSALY_TRY           the back-end's own errors leave everything below
//                         before they are signalled (failure.h)
//   Rcpp::RObject result  the result holder (preserved until return)
//   Rcpp::RNGScope        entered after the holder, left before it
//   converted arguments   last position first, under R's unwind protection
//   result = wrap(op())   the operation's value becomes an R object
//   TESSALY_CATCH         signals a back-end error as its classed condition
//   END_RCPP              translates any other exception into an R condition
#include "failure.h"
#include "ort_operations.h"

#include <R_ext/Rdynload.h>

#include <exception>

// R's own coercion inside a conversion can end in an R error: under
// options(warn = 2), "NAs introduced by coercion" is one. R's error exit would
// jump over this routine's destructors, leaking the texts already converted
// and leaving the RNG scope entered. Under R's unwind protection that jump
// becomes a C++ exception instead, which END_RCPP resumes once everything is
// undone. Conversion refusals are carried out of the protected region and
// rethrown as they are.
template <typename Convert>
static void convert_arguments(Convert convert) {
  std::exception_ptr refusal;
  Rcpp::unwindProtect([&]() -> SEXP {
    try {
      convert();
    } catch (...) {
      refusal = std::current_exception();
    }
    return R_NilValue;
  });
  if (refusal) std::rethrow_exception(refusal);
}

RcppExport SEXP _tessaly_ort_run(SEXP session, SEXP data, SEXP shape,
                                 SEXP input_name, SEXP output_name) {
  BEGIN_RCPP
  TESSALY_TRY
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  std::string output_name_, input_name_;
  std::vector<int> shape_;
  Rcpp::NumericVector data_(Rcpp::no_init(0));
  convert_arguments([&] {
    output_name_ = Rcpp::as<std::string>(output_name);
    input_name_ = Rcpp::as<std::string>(input_name);
    shape_ = Rcpp::as<std::vector<int>>(shape);
    data_ = Rcpp::NumericVector(data);
  });
  result = ort_run(session, data_, shape_, input_name_, output_name_);
  return result;
  TESSALY_CATCH
  END_RCPP
}

RcppExport SEXP _tessaly_ort_version() {
  BEGIN_RCPP
  TESSALY_TRY
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = Rcpp::wrap(ort_version());
  return result;
  TESSALY_CATCH
  END_RCPP
}

RcppExport SEXP _tessaly_ort_create_env() {
  BEGIN_RCPP
  TESSALY_TRY
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = ort_create_env();
  return result;
  TESSALY_CATCH
  END_RCPP
}

RcppExport SEXP _tessaly_ort_create_session(SEXP env, SEXP model_path,
                                            SEXP optimization,
                                            SEXP execution_mode,
                                            SEXP intra_threads,
                                            SEXP inter_threads) {
  BEGIN_RCPP
  TESSALY_TRY
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  int inter_threads_ = 0, intra_threads_ = 0;
  std::string execution_mode_, optimization_, model_path_;
  convert_arguments([&] {
    inter_threads_ = Rcpp::as<int>(inter_threads);
    intra_threads_ = Rcpp::as<int>(intra_threads);
    execution_mode_ = Rcpp::as<std::string>(execution_mode);
    optimization_ = Rcpp::as<std::string>(optimization);
    model_path_ = Rcpp::as<std::string>(model_path);
  });
  result = ort_create_session(env, model_path_, optimization_,
                              execution_mode_, intra_threads_,
                              inter_threads_);
  return result;
  TESSALY_CATCH
  END_RCPP
}

RcppExport SEXP _tessaly_ort_session_input_count(SEXP session) {
  BEGIN_RCPP
  TESSALY_TRY
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = Rcpp::wrap(ort_session_input_count(session));
  return result;
  TESSALY_CATCH
  END_RCPP
}

RcppExport SEXP _tessaly_ort_session_output_count(SEXP session) {
  BEGIN_RCPP
  TESSALY_TRY
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = Rcpp::wrap(ort_session_output_count(session));
  return result;
  TESSALY_CATCH
  END_RCPP
}

RcppExport SEXP _tessaly_ort_session_input_names(SEXP session) {
  BEGIN_RCPP
  TESSALY_TRY
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = Rcpp::wrap(ort_session_input_names(session));
  return result;
  TESSALY_CATCH
  END_RCPP
}

RcppExport SEXP _tessaly_ort_session_output_names(SEXP session) {
  BEGIN_RCPP
  TESSALY_TRY
  Rcpp::RObject result;
  Rcpp::RNGScope rng_scope;
  result = Rcpp::wrap(ort_session_output_names(session));
  return result;
  TESSALY_CATCH
  END_RCPP
}

// Each routine goes through void (*)(), the type GCC accepts for casts
// between unrelated function types, so the table builds without
// -Wcast-function-type noise.
#define CALL_ROUTINE(name, nargs) \
  { #name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&name)), nargs }

static const R_CallMethodDef call_routines[] = {
    CALL_ROUTINE(_tessaly_ort_run, 5),
    CALL_ROUTINE(_tessaly_ort_version, 0),
    CALL_ROUTINE(_tessaly_ort_create_env, 0),
    CALL_ROUTINE(_tessaly_ort_create_session, 6),
    CALL_ROUTINE(_tessaly_ort_session_input_count, 1),
    CALL_ROUTINE(_tessaly_ort_session_output_count, 1),
    CALL_ROUTINE(_tessaly_ort_session_input_names, 1),
    CALL_ROUTINE(_tessaly_ort_session_output_names, 1),
    {NULL, NULL, 0}};

RcppExport void R_init_tessaly(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
