// Classed R conditions from the ONNX Runtime back-end.
#include "errors.h"

#include <stdexcept>

namespace tessaly {

namespace {

const char* class_of(Failure kind) {
  switch (kind) {
    case Failure::bad_argument: return "tessaly_bad_argument";
    case Failure::model: return "tessaly_model_error";
    case Failure::input: return "tessaly_input_error";
    case Failure::output: return "tessaly_output_error";
    case Failure::run: return "tessaly_run_error";
  }
  return "tessaly_run_error";
}

}  // namespace

void raise(Failure kind, const std::string& message) {
  Rcpp::List condition = Rcpp::List::create(
      Rcpp::Named("message") = message, Rcpp::Named("call") = R_NilValue);
  condition.attr("class") = Rcpp::CharacterVector::create(
      class_of(kind), "tessaly_error", "error", "condition");
  Rcpp::Shield<SEXP> call(Rf_lang2(Rf_install("stop"), condition));
  Rcpp::unwindProtect([&]() -> SEXP { return Rf_eval(call, R_BaseEnv); });
  // stop() does not return; this keeps the promise of [[noreturn]].
  throw std::logic_error(message);
}

}  // namespace tessaly
