// ONNX Runtime back-end: environments, sessions and their queries.
#include "backend.h"

#include <utility>

using tessaly::SessionHandle;

namespace {

GraphOptimizationLevel optimization_level(const std::string& name) {
  if (name == "disable") return ORT_DISABLE_ALL;
  if (name == "basic") return ORT_ENABLE_BASIC;
  if (name == "extended") return ORT_ENABLE_EXTENDED;
  if (name == "all") return ORT_ENABLE_ALL;
  Rcpp::stop("`optimization` must be one of \"disable\", \"basic\", "
             "\"extended\" or \"all\", not \"%s\".", name);
}

ExecutionMode execution_mode_of(const std::string& name) {
  if (name == "sequential") return ORT_SEQUENTIAL;
  if (name == "parallel") return ORT_PARALLEL;
  Rcpp::stop("`execution_mode` must be \"sequential\" or \"parallel\", "
             "not \"%s\".", name);
}

int thread_count(int n, const char* what) {
  if (n < 0) {
    Rcpp::stop("`%s` must be 0 (the runtime's default) or more, not %s.",
               what, n == NA_INTEGER ? std::string("NA") : std::to_string(n));
  }
  return n;
}

}  // namespace

SEXP ort_create_env() {
  tessaly::ensure_api();
  auto handle = std::make_unique<tessaly::EnvHandle>();
  try {
    handle->env = std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_ERROR,
                                             "tessaly");
  } catch (const Ort::Exception& e) {
    Rcpp::stop("ONNX Runtime could not create its environment: %s", e.what());
  }
  return tessaly::make_env_handle(std::move(handle));
}

SEXP ort_create_session(SEXP env, std::string model_path,
                        std::string optimization, std::string execution_mode,
                        int intra_threads, int inter_threads) {
  tessaly::ensure_api();
  tessaly::EnvHandle& environment = tessaly::env_from(env);
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(optimization_level(optimization));
  options.SetExecutionMode(execution_mode_of(execution_mode));
  options.SetIntraOpNumThreads(thread_count(intra_threads, "intra_threads"));
  options.SetInterOpNumThreads(thread_count(inter_threads, "inter_threads"));

  std::unique_ptr<SessionHandle> handle;
  try {
    Ort::Session session(*environment.env, model_path.c_str(), options);
    handle = std::make_unique<SessionHandle>(environment.env,
                                             std::move(session), model_path);
  } catch (const Ort::Exception& e) {
    Rcpp::stop("Cannot load the model '%s': %s", model_path, e.what());
  }
  return tessaly::make_session_handle(std::move(handle), env);
}

int ort_session_input_count(SEXP session) {
  return static_cast<int>(tessaly::session_from(session).input_names.size());
}

int ort_session_output_count(SEXP session) {
  return static_cast<int>(tessaly::session_from(session).output_names.size());
}

std::vector<std::string> ort_session_input_names(SEXP session) {
  return tessaly::session_from(session).input_names;
}

std::vector<std::string> ort_session_output_names(SEXP session) {
  return tessaly::session_from(session).output_names;
}
