// ONNX Runtime back-end: environments, sessions and their queries.
//
// Position 1 of the session routine carries either the environment handle
// alone or a request: a named list holding the handle, the R session object
// the handle is to keep (where a forked child finds the model's bytes), and
// the options that have no argument of their own (model bytes, log level,
// profiling, the optimised model's file, free dimension overrides). A
// session comes back as a list of its handle, its signature, the model's
// metadata and what its graph says (graph.h).
#include "backend.h"
#include "elements.h"
#include "graph.h"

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
  SEXP owner = R_NilValue;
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
  static const char* known[] = {"env",     "session",         "bytes",
                                "log_level", "profile", "optimized_model",
                                "free_dims"};
  SEXP names = Rf_getAttrib(env, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) {
    fail(Failure::bad_argument,
         "A session request must be a named list of env, session, bytes, "
         "log_level, profile, optimized_model and free_dims.");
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
  request.owner = element(env, "session");
  if (request.owner != R_NilValue && TYPEOF(request.owner) != ENVSXP) {
    fail(Failure::bad_argument,
         "The session request's `session` must be an environment.");
  }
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
tessaly::platform::FileInfo checked_model_file(const std::string& path) {
  using tessaly::platform::FileKind;
  const tessaly::platform::FileInfo info = tessaly::platform::file_info(path);
  switch (info.kind) {
    case FileKind::regular:
      return info;
    case FileKind::missing:
      fail(Failure::model, "Cannot load the model '%s': no such file.", path);
    case FileKind::loop:
      fail(Failure::model,
           "Cannot load the model '%s': its path goes round a loop of "
           "symbolic links.",
           path);
    default:
      fail(Failure::model,
           "Cannot load the model '%s': it is %s, not a regular file. Give "
           "the path of a model file, or the model's bytes as a raw vector.",
           path,
           info.kind == FileKind::directory ? "a folder"
           : info.kind == FileKind::fifo    ? "a FIFO"
           : info.kind == FileKind::socket  ? "a socket"
                                            : "a device");
  }
}

// list(name, type, shape, symbols): one element per input or output.
SEXP signature(const std::vector<tessaly::IoInfo>& infos) {
  namespace r = tessaly::r;
  const R_xlen_t n = static_cast<R_xlen_t>(infos.size());
  std::vector<std::string> names, types;
  for (const tessaly::IoInfo& io : infos) {
    names.push_back(io.name);
    types.push_back(io.type);
  }
  Rcpp::Shield<SEXP> name(r::strings(names));
  Rcpp::Shield<SEXP> type(r::strings(types));
  Rcpp::Shield<SEXP> shapes(r::alloc(VECSXP, n));
  Rcpp::Shield<SEXP> symbols(r::alloc(VECSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const tessaly::IoInfo& io = infos[i];
    if (!io.rank_known) continue;
    const R_xlen_t rank = static_cast<R_xlen_t>(io.dims.size());
    SET_VECTOR_ELT(shapes, i, r::alloc(INTSXP, rank));
    int* shape = INTEGER(VECTOR_ELT(shapes, i));
    std::vector<std::string> symbol(io.dims.size());
    for (size_t j = 0; j < io.dims.size(); ++j) {
      shape[j] = io.dims[j] >= 0 && io.dims[j] <= INT_MAX
                     ? static_cast<int>(io.dims[j]) : NA_INTEGER;
      if (j < io.symbols.size()) symbol[j] = io.symbols[j];
    }
    SET_VECTOR_ELT(symbols, i, r::strings(symbol));
    SEXP held = VECTOR_ELT(symbols, i);
    for (size_t j = 0; j < symbol.size(); ++j) {
      if (symbol[j].empty()) SET_STRING_ELT(held, j, NA_STRING);
    }
  }
  return r::named_list({"name", "type", "shape", "symbols"},
                       {name, type, shapes, symbols});
}

SEXP metadata(const Ort::Session& session) {
  namespace r = tessaly::r;
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::ModelMetadata meta = session.GetModelMetadata();
  std::vector<Ort::AllocatedStringPtr> keys =
      meta.GetCustomMetadataMapKeysAllocated(allocator);
  std::vector<std::string> key_texts, values;
  for (const Ort::AllocatedStringPtr& key : keys) {
    key_texts.push_back(key.get());
    values.push_back(
        meta.LookupCustomMetadataMapAllocated(key.get(), allocator).get());
  }
  Rcpp::Shield<SEXP> custom(r::strings(values));
  Rcpp::Shield<SEXP> custom_names(r::strings(key_texts));
  r::set_attr(custom, R_NamesSymbol, custom_names);
  auto text = [&](Ort::AllocatedStringPtr value) {
    return std::string(value.get());
  };
  Rcpp::Shield<SEXP> fields(r::strings(
      {text(meta.GetProducerNameAllocated(allocator)),
       text(meta.GetGraphNameAllocated(allocator)),
       text(meta.GetDomainAllocated(allocator)),
       text(meta.GetDescriptionAllocated(allocator)),
       text(meta.GetGraphDescriptionAllocated(allocator))}));
  Rcpp::Shield<SEXP> out(r::alloc(VECSXP, 7));
  for (R_xlen_t i = 0; i < 5; ++i) {
    SET_VECTOR_ELT(out, i, r::guarded([&] {
                     return Rf_ScalarString(STRING_ELT(fields, i));
                   }));
  }
  // The runtime reports a model without a version as INT64_MAX.
  const int64_t version = meta.GetVersion();
  SET_VECTOR_ELT(out, 5,
                 r::scalar_real(version == std::numeric_limits<int64_t>::max()
                                    ? NA_REAL
                                    : static_cast<double>(version)));
  SET_VECTOR_ELT(out, 6, custom);
  Rcpp::Shield<SEXP> labels(
      r::strings({"producer_name", "graph_name", "domain", "description",
                  "graph_description", "version", "custom"}));
  r::set_attr(out, R_NamesSymbol, labels);
  return out;
}

}  // namespace

SEXP ort_create_env() {
  return tessaly::translated([&]() -> SEXP {
    tessaly::ensure_api();
    // Telemetry stays off unless the user set ORT_DISABLE_TELEMETRY before
    // the environment was made (to 0, to opt in): the runtime reads the
    // variable as it makes its environment, and events are turned off too.
    const char* telemetry = std::getenv("ORT_DISABLE_TELEMETRY");
    if (telemetry == nullptr || *telemetry == '\0') {
      tessaly::platform::set_environment("ORT_DISABLE_TELEMETRY", "1");
      telemetry = "1";
    }
    const bool disable = std::strcmp(telemetry, "0") != 0;
    auto handle = std::make_unique<tessaly::EnvHandle>();
    try {
      handle->env = std::make_shared<tessaly::RuntimeEnv>(
          Ort::Env(ORT_LOGGING_LEVEL_FATAL, "tessaly"));
      if (disable) handle->env->env.DisableTelemetryEvents();
    } catch (const Ort::Exception& e) {
      fail(Failure::run, "ONNX Runtime could not create its environment: %s",
           e.what());
    }
    Rcpp::Shield<SEXP> providers(
        tessaly::r::strings(Ort::GetAvailableProviders()));
    Rcpp::Shield<SEXP> env(tessaly::make_env_handle(std::move(handle)));
    return tessaly::r::named_list({"handle", "providers"}, {env, providers});
  });
}

SEXP ort_create_session(SEXP env, std::string model_path,
                        std::string optimization, std::string execution_mode,
                        int intra_threads, int inter_threads) {
  return tessaly::translated([&]() -> SEXP {
    tessaly::ensure_api();
    const Request request = read_request(env);
    std::shared_ptr<tessaly::RuntimeEnv> environment =
        tessaly::env_from(request.env);
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(optimization_level(optimization));
    options.SetExecutionMode(execution_mode_of(execution_mode));
    options.SetIntraOpNumThreads(thread_count(intra_threads, "intra_threads"));
    options.SetInterOpNumThreads(thread_count(inter_threads, "inter_threads"));
    options.SetLogSeverityLevel(request.log_level);
    if (!request.profile.empty()) {
      options.EnableProfiling(
          tessaly::platform::runtime_path(request.profile).c_str());
    }
    if (!request.optimized_model.empty()) {
      options.SetOptimizedModelFilePath(
          tessaly::platform::runtime_path(request.optimized_model).c_str());
    }
    for (const auto& [name, value] : request.free_dims) {
      options.AddFreeDimensionOverrideByName(name.c_str(), value);
    }
    tessaly::platform::FileInfo file;
    if (request.bytes == R_NilValue) {
      file = checked_model_file(model_path);
    } else {
      tessaly::refuse_external_data(options);
    }

    tessaly::Session handle;
    std::string problem;
    try {
      Ort::Session session = tessaly::open_model(
          environment->env, model_path, request.bytes, options);
      handle = std::make_shared<SessionHandle>(environment, std::move(session),
                                               model_path);
    } catch (const Ort::Exception& e) {
      problem = e.what();
    }
    if (!handle) {
      if (request.bytes != R_NilValue &&
          problem.find("external") != std::string::npos) {
        fail(Failure::model,
             "Cannot load the model '%s': it keeps data in external files, "
             "which a model given as bytes (or with embed = TRUE) cannot "
             "bring along. Load it from its path, beside its data files. "
             "(ONNX Runtime: %s)",
             model_path, problem);
      }
      fail(Failure::model, "Cannot load the model '%s': %s", model_path,
           problem);
    }
    // 0 leaves the count to the runtime, which takes one thread per core.
    handle->intra_threads =
        intra_threads > 0
            ? intra_threads
            : static_cast<int>(
                  std::max(1u, std::thread::hardware_concurrency()));
    handle->model_path = model_path;
    handle->model_file = file;
    handle->options = std::move(options);
    Rcpp::Shield<SEXP> inputs(signature(handle->inputs));
    Rcpp::Shield<SEXP> outputs(signature(handle->outputs));
    Rcpp::Shield<SEXP> meta(metadata(handle->session));
    Rcpp::Shield<SEXP> graph(tessaly::graph_summary(model_path, request.bytes));
    Rcpp::Shield<SEXP> session(
        tessaly::make_session_handle(std::move(handle), request.owner));
    return tessaly::r::named_list(
        {"handle", "inputs", "outputs", "metadata", "graph"},
        {session, inputs, outputs, meta, graph});
  });
}

int ort_session_input_count(SEXP session) {
  return tessaly::translated([&] {
    return static_cast<int>(tessaly::session_from(session)->inputs.size());
  });
}

int ort_session_output_count(SEXP session) {
  return tessaly::translated([&] {
    return static_cast<int>(tessaly::session_from(session)->outputs.size());
  });
}

std::vector<std::string> ort_session_input_names(SEXP session) {
  return tessaly::translated(
      [&] { return tessaly::session_from(session)->input_names; });
}

std::vector<std::string> ort_session_output_names(SEXP session) {
  return tessaly::translated(
      [&] { return tessaly::session_from(session)->output_names; });
}
