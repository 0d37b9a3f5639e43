// The one error type the back-end throws, and how the routines signal it.
//
// A failure travels as a C++ exception, unwinding every frame of the
// operation (the session it holds, its tensors, its temporaries) and the
// routine's own (result holder, RNG scope, converted arguments). Only then
// does the routine make it an R condition and signal it, so the handlers,
// finalizers and restarts that R runs while signalling find no C++ frame
// holding anything.
#ifndef TESSALY_FAILURE_H
#define TESSALY_FAILURE_H

#include <Rcpp.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessaly {

// The condition classes, each followed by "tessaly_error", "error" and
// "condition": the taxonomy the package's R code uses as well, so one
// tryCatch(tessaly_error = ) catches whatever side noticed the problem.
enum class Failure {
  bad_argument,  // a request or option that is not what the routine takes
  model,         // a model that cannot be loaded or queried
  input,         // a value that cannot feed the input it is given to
  output,        // an output that cannot come back to R as asked
  run            // the runtime refused or failed the run
};

inline const char* failure_class(Failure kind) {
  switch (kind) {
    case Failure::bad_argument: return "tessaly_bad_argument";
    case Failure::model: return "tessaly_model_error";
    case Failure::input: return "tessaly_input_error";
    case Failure::output: return "tessaly_output_error";
    case Failure::run: return "tessaly_run_error";
  }
  return "tessaly_run_error";
}

class Error : public std::exception {
 public:
  Error() = default;
  Error(Failure kind, std::string message)
      : kind_(kind), message_(std::move(message)) {}
  Failure kind() const { return kind_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Failure kind_ = Failure::run;
  std::string message_;  // UTF-8
};

// Signals `error` as a classed R condition through base R's stop(). R's
// error exit, and any jump a handler makes, comes back as a C++ exception
// that the routine's shell resumes once `error` itself is destroyed.
[[noreturn]] inline void signal(const Error& error) {
  Rcpp::unwindProtect([&]() -> SEXP {
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("message"));
    SET_STRING_ELT(names, 1, Rf_mkChar("call"));
    SEXP condition = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(condition, 0,
                   Rf_ScalarString(Rf_mkCharCE(error.what(), CE_UTF8)));
    Rf_setAttrib(condition, R_NamesSymbol, names);
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_STRING_ELT(classes, 0, Rf_mkChar(failure_class(error.kind())));
    SET_STRING_ELT(classes, 1, Rf_mkChar("tessaly_error"));
    SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
    SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
    Rf_setAttrib(condition, R_ClassSymbol, classes);
    SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
    Rf_eval(call, R_BaseEnv);
    UNPROTECT(4);
    return R_NilValue;
  });
  // stop() does not return.
  throw std::logic_error(error.what());
}

}  // namespace tessaly

// Wrapped around a routine's body, inside the shell's guarded region: a
// tessaly::Error leaves every frame of the body before it is signalled.
#define TESSALY_TRY         \
  tessaly::Error failure__; \
  try {
#define TESSALY_CATCH                \
  }                                  \
  catch (tessaly::Error & error__) { \
    failure__ = std::move(error__);  \
  }                                  \
  tessaly::signal(failure__);

#endif
