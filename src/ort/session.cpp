// ONNX Runtime back-end: environments, sessions and their queries.
//
// Position 1 of the session routine carries either the environment handle
// alone or a request: a named list holding the handle and the options that
// have no argument of their own (model bytes, log level, profiling, the
// optimised model's file, free dimension overrides). A session comes back as
// a list of its handle, its signature and the model's metadata.
#include "backend.h"
#include "elements.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

using tessaly::Failure;
using tessaly::SessionHandle;
using tessaly::fail;

namespace {

GraphOptimizationLevel optimization_level(const std::string& name) {
  if (name == "disable") return ORT_DISABLE_ALL;
  if (name == "basic") return ORT_ENABLE_BASIC;
  if (name == "extended") return ORT_ENABLE_EXTENDED;
  if (name == "all") return ORT_ENABLE_ALL;
  fail(Failure::bad_argument,
       "`optimization` must be one of \"disable\", \"basic\", \"extended\" or "
       "\"all\", not \"%s\".",
       name);
}

ExecutionMode execution_mode_of(const std::string& name) {
  if (name == "sequential") return ORT_SEQUENTIAL;
  if (name == "parallel") return ORT_PARALLEL;
  fail(Failure::bad_argument,
       "`execution_mode` must be \"sequential\" or \"parallel\", not \"%s\".",
       name);
}

int thread_count(int n, const char* what) {
  if (n < 0) {
    fail(Failure::bad_argument,
         "`%s` must be 0 (the runtime's default) or more, not %s.", what,
         n == NA_INTEGER ? std::string("NA") : std::to_string(n));
  }
  return n;
}

// The options a session request carries beside the environment.
struct Request {
  SEXP env = R_NilValue;
  SEXP bytes = R_NilValue;
  int log_level = ORT_LOGGING_LEVEL_FATAL;
  std::string profile;
  std::string optimized_model;
  std::vector<std::pair<std::string, int64_t>> free_dims;
};

SEXP element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
      return VECTOR_ELT(list, i);
    }
  }
  return R_NilValue;
}

bool is_string(SEXP x) {
  return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 && STRING_ELT(x, 0) != NA_STRING;
}

Request read_request(SEXP env) {
  Request request;
  if (TYPEOF(env) != VECSXP) {
    request.env = env;
    return request;
  }
  static const char* known[] = {"env", "bytes", "log_level", "profile",
                                "optimized_model", "free_dims"};
  SEXP names = Rf_getAttrib(env, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) {
    fail(Failure::bad_argument,
         "A session request must be a named list of env, bytes, log_level, "
         "profile, optimized_model and free_dims.");
  }
  for (R_xlen_t i = 0; i < XLENGTH(names); ++i) {
    const char* name = CHAR(STRING_ELT(names, i));
    bool found = false;
    for (const char* k : known) found = found || std::strcmp(name, k) == 0;
    if (!found) {
      fail(Failure::bad_argument, "A session request has no field \"%s\".",
           name);
    }
  }
  request.env = element(env, "env");
  request.bytes = element(env, "bytes");
  if (request.bytes != R_NilValue &&
      (TYPEOF(request.bytes) != RAWSXP || XLENGTH(request.bytes) == 0)) {
    fail(Failure::bad_argument,
         "The model's bytes must be a non-empty raw vector.");
  }
  SEXP level = element(env, "log_level");
  if (level != R_NilValue) {
    if (TYPEOF(level) != INTSXP || XLENGTH(level) != 1 ||
        INTEGER(level)[0] < ORT_LOGGING_LEVEL_VERBOSE ||
        INTEGER(level)[0] > ORT_LOGGING_LEVEL_FATAL) {
      fail(Failure::bad_argument,
           "The log level must be an integer from 0 (verbose) to 4 (fatal).");
    }
    request.log_level = INTEGER(level)[0];
  }
  for (auto [field, out] : {std::pair{"profile", &request.profile},
                            std::pair{"optimized_model",
                                      &request.optimized_model}}) {
    SEXP value = element(env, field);
    if (value == R_NilValue) continue;
    if (!is_string(value) || CHAR(STRING_ELT(value, 0))[0] == '\0' ||
        Rf_getCharCE(STRING_ELT(value, 0)) == CE_BYTES) {
      fail(Failure::bad_argument, "`%s` must be a file path.", field);
    }
    *out = Rf_translateCharUTF8(STRING_ELT(value, 0));
  }
  SEXP dims = element(env, "free_dims");
  if (dims != R_NilValue) {
    SEXP dim_names = Rf_getAttrib(dims, R_NamesSymbol);
    if (TYPEOF(dims) != INTSXP || TYPEOF(dim_names) != STRSXP) {
      fail(Failure::bad_argument,
           "`free_dims` must be a named integer vector.");
    }
    for (R_xlen_t i = 0; i < XLENGTH(dims); ++i) {
      const int value = INTEGER(dims)[i];
      SEXP name = STRING_ELT(dim_names, i);
      if (name == NA_STRING || CHAR(name)[0] == '\0' || value == NA_INTEGER ||
          value < 1) {
        fail(Failure::bad_argument,
             "`free_dims` must name each dim and give it a size of 1 or "
             "more.");
      }
      request.free_dims.emplace_back(CHAR(name), value);
    }
  }
  return request;
}

// Only regular files go to the runtime: a FIFO would block it in open()
// for as long as nothing writes to it, and a device is no model.
void check_model_file(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    if (errno == ELOOP) {
      fail(Failure::model,
           "Cannot load the model '%s': its path goes round a loop of "
           "symbolic links.",
           path);
    }
    fail(Failure::model, "Cannot load the model '%s': no such file.", path);
  }
  if (!S_ISREG(info.st_mode)) {
    const char* kind = S_ISDIR(info.st_mode)    ? "a folder"
                       : S_ISFIFO(info.st_mode) ? "a FIFO"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                                                : "a device";
    fail(Failure::model,
         "Cannot load the model '%s': it is %s, not a regular file. Give the "
         "path of a model file, or the model's bytes as a raw vector.",
         path, kind);
  }
}

Rcpp::List signature(const std::vector<tessaly::IoInfo>& infos) {
  const R_xlen_t n = static_cast<R_xlen_t>(infos.size());
  Rcpp::CharacterVector names(n), types(n);
  Rcpp::List shapes(n), symbols(n);
  for (R_xlen_t i = 0; i < n; ++i) {
    const tessaly::IoInfo& io = infos[i];
    names[i] = io.name;
    types[i] = io.type;
    if (!io.rank_known) continue;
    Rcpp::IntegerVector shape(io.dims.size());
    Rcpp::CharacterVector symbol(io.dims.size());
    for (size_t j = 0; j < io.dims.size(); ++j) {
      shape[j] = io.dims[j] >= 0 && io.dims[j] <= INT_MAX
                     ? static_cast<int>(io.dims[j]) : NA_INTEGER;
      const bool named = j < io.symbols.size() && !io.symbols[j].empty();
      symbol[j] = named ? Rcpp::String(io.symbols[j]) : Rcpp::String(NA_STRING);
    }
    shapes[i] = shape;
    symbols[i] = symbol;
  }
  return Rcpp::List::create(Rcpp::Named("name") = names,
                            Rcpp::Named("type") = types,
                            Rcpp::Named("shape") = shapes,
                            Rcpp::Named("symbols") = symbols);
}

Rcpp::List metadata(const Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::ModelMetadata meta = session.GetModelMetadata();
  std::vector<Ort::AllocatedStringPtr> keys =
      meta.GetCustomMetadataMapKeysAllocated(allocator);
  Rcpp::CharacterVector custom(keys.size()), custom_names(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    custom_names[i] = keys[i].get();
    custom[i] =
        meta.LookupCustomMetadataMapAllocated(keys[i].get(), allocator).get();
  }
  custom.attr("names") = custom_names;
  return Rcpp::List::create(
      Rcpp::Named("producer_name") =
          std::string(meta.GetProducerNameAllocated(allocator).get()),
      Rcpp::Named("graph_name") = std::string(meta.GetGraphNameAllocated(allocator).get()),
      Rcpp::Named("domain") = std::string(meta.GetDomainAllocated(allocator).get()),
      Rcpp::Named("description") =
          std::string(meta.GetDescriptionAllocated(allocator).get()),
      Rcpp::Named("graph_description") =
          std::string(meta.GetGraphDescriptionAllocated(allocator).get()),
      // The runtime reports a model without a version as INT64_MAX.
      Rcpp::Named("version") =
          meta.GetVersion() == std::numeric_limits<int64_t>::max()
              ? NA_REAL
              : static_cast<double>(meta.GetVersion()),
      Rcpp::Named("custom") = custom);
}

}  // namespace

SEXP ort_create_env() {
  tessaly::ensure_api();
  // Telemetry stays off unless the user set ORT_DISABLE_TELEMETRY before
  // the environment was made (to 0, to opt in): the runtime reads the
  // variable as it makes its environment, and events are turned off too.
  const char* telemetry = std::getenv("ORT_DISABLE_TELEMETRY");
  if (telemetry == nullptr || *telemetry == '\0') {
    setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    telemetry = "1";
  }
  const bool disable = std::strcmp(telemetry, "0") != 0;
  auto handle = std::make_unique<tessaly::EnvHandle>();
  try {
    handle->env = std::make_shared<Ort::Env>(ORT_LOGGING_LEVEL_FATAL,
                                             "tessaly");
    if (disable) handle->env->DisableTelemetryEvents();
  } catch (const Ort::Exception& e) {
    fail(Failure::run, "ONNX Runtime could not create its environment: %s",
         e.what());
  }
  Rcpp::CharacterVector providers = Rcpp::wrap(Ort::GetAvailableProviders());
  Rcpp::RObject env = tessaly::make_env_handle(std::move(handle));
  return Rcpp::List::create(Rcpp::Named("handle") = env,
                            Rcpp::Named("providers") = providers);
}

SEXP ort_create_session(SEXP env, std::string model_path,
                        std::string optimization, std::string execution_mode,
                        int intra_threads, int inter_threads) {
  tessaly::ensure_api();
  const Request request = read_request(env);
  tessaly::EnvHandle& environment = tessaly::env_from(request.env);
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(optimization_level(optimization));
  options.SetExecutionMode(execution_mode_of(execution_mode));
  options.SetIntraOpNumThreads(thread_count(intra_threads, "intra_threads"));
  options.SetInterOpNumThreads(thread_count(inter_threads, "inter_threads"));
  options.SetLogSeverityLevel(request.log_level);
  if (!request.profile.empty()) options.EnableProfiling(request.profile.c_str());
  if (!request.optimized_model.empty()) {
    options.SetOptimizedModelFilePath(request.optimized_model.c_str());
  }
  for (const auto& [name, value] : request.free_dims) {
    options.AddFreeDimensionOverrideByName(name.c_str(), value);
  }

  if (request.bytes == R_NilValue) check_model_file(model_path);
  std::unique_ptr<SessionHandle> handle;
  std::string problem;
  try {
    Ort::Session session = tessaly::open_model(*environment.env, model_path,
                                               request.bytes, options);
    handle = std::make_unique<SessionHandle>(
        environment.env, std::move(session), model_path, request.log_level);
  } catch (const Ort::Exception& e) {
    problem = e.what();
  }
  if (!handle) {
    fail(Failure::model, "Cannot load the model '%s': %s", model_path,
         problem);
  }
  Rcpp::List inputs = signature(handle->inputs);
  Rcpp::List outputs = signature(handle->outputs);
  Rcpp::List meta = metadata(handle->session);
  // 0 leaves the count to the runtime, which takes one thread per core.
  handle->intra_threads =
      intra_threads > 0
          ? intra_threads
          : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  handle->model_path = model_path;
  handle->bytes = request.bytes;
  handle->options = std::move(options);
  Rcpp::List keep = Rcpp::List::create(request.env, request.bytes);
  Rcpp::RObject session = tessaly::make_session_handle(std::move(handle),
                                                       keep);
  return Rcpp::List::create(Rcpp::Named("handle") = session,
                            Rcpp::Named("inputs") = inputs,
                            Rcpp::Named("outputs") = outputs,
                            Rcpp::Named("metadata") = meta);
}

int ort_session_input_count(SEXP session) {
  return static_cast<int>(tessaly::session_from(session).inputs.size());
}

int ort_session_output_count(SEXP session) {
  return static_cast<int>(tessaly::session_from(session).outputs.size());
}

std::vector<std::string> ort_session_input_names(SEXP session) {
  return tessaly::session_from(session).input_names;
}

std::vector<std::string> ort_session_output_names(SEXP session) {
  return tessaly::session_from(session).output_names;
}
