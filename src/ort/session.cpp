// Environments, sessions and their queries. The session routine's first
// argument is the environment handle or a session request (request.h),
// whose fields are read here. A session comes back as a list of its handle,
// its signature, the model's metadata, the files it read and what its graph
// says (graph.h).
#include "../ort_operations.h"
#include "elements.h"
#include "graph.h"
#include "handles.h"
#include "open.h"
#include "r_api.h"
#include "request.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

using tessaly::Failure;
using tessaly::SessionHandle;
using tessaly::fail;

namespace {

// Turns R's name for a level into the runtime's constant. The match is exact and case-sensitive,
// and other text ends in fail(), so a misspelt level cannot quietly become a default.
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

// Checks a count and hands it back unchanged, so it can sit inside the call that sets the option.
// NA_INTEGER is negative, so the same test catches it, and the message then says "NA" instead of
// -2147483648. `what` is the R argument the message names.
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
  // The three SEXPs are borrowed: they are the routine's own argument or fields of it, which R
  // keeps alive for the length of the call. A Request must not outlive that call. NULL `bytes`
  // means that the model is loaded from its path.
  SEXP env = R_NilValue;
  SEXP owner = R_NilValue;
  SEXP bytes = R_NilValue;
  int log_level = ORT_LOGGING_LEVEL_FATAL;
  bool allow_spinning = false;
  std::string profile;
  std::string optimized_model;
  std::vector<std::pair<std::string, int64_t>> free_dims;
  // For a session re-opened from its path elsewhere: the hashes its files
  // had when it was made.
  bool expect = false;
  // Read only when `expect` is set. The model's hash and the external files' hashes are checked at
  // different moments of ort_create_session(), so they are held apart.
  std::string expect_model;
  std::vector<tessaly::ModelPart> expect_external;
  std::vector<std::pair<std::string, int64_t>> free_dim_denotations;
  std::vector<std::pair<std::string, std::string>> config;
  std::vector<std::string> custom_ops;
};

// A field that is absent and one given as NULL both come back as R_NilValue, so callers need one
// test for "not asked for". The result belongs to `list` and needs no protection while the list
// lives.
SEXP field(SEXP list, const char* name) {
  const R_xlen_t i = tessaly::r::index_of(list, name);
  return i < 0 ? R_NilValue : VECTOR_ELT(list, i);
}

// Lets through an empty string and one marked as bytes; a caller that needs usable text has to
// test for those as well.
bool is_string(SEXP x) {
  return TYPEOF(x) == STRSXP && XLENGTH(x) == 1 &&
         STRING_ELT(x, 0) != NA_STRING;
}

// Text that R has no encoding for cannot name anything to the runtime.
bool is_text(SEXP text) {
  // NA is tested first because its CHAR() is the ordinary text "NA", which would pass the other
  // two tests.
  return text != NA_STRING && CHAR(text)[0] != '\0' &&
         Rf_getCharCE(text) != CE_BYTES;
}

// A named integer vector of sizes of 1 or more: free dims by symbol or by
// denotation.
std::vector<std::pair<std::string, int64_t>> dim_sizes(SEXP dims,
                                                       const char* field) {
  // NULL gives no entries. Otherwise the pairs keep the vector's order, with sizes widened to the
  // 64 bits the runtime takes: c(batch = 4L) becomes one pair, "batch" and 4.
  std::vector<std::pair<std::string, int64_t>> out;
  if (dims == R_NilValue) return out;
  SEXP dim_names = Rf_getAttrib(dims, R_NamesSymbol);
  if (TYPEOF(dims) != INTSXP || TYPEOF(dim_names) != STRSXP) {
    fail(Failure::bad_argument, "`%s` must be a named integer vector.", field);
  }
  for (R_xlen_t i = 0; i < XLENGTH(dims); ++i) {
    const int value = INTEGER_RO(dims)[i];
    SEXP name = STRING_ELT(dim_names, i);
    // One bad entry refuses the whole vector: c(batch = 4L, 0L) fails at its second element, for
    // the missing name as well as for the size.
    if (!is_text(name) || value == NA_INTEGER || value < 1) {
      fail(Failure::bad_argument,
           "`%s` must name each dim and give it a size of 1 or more.", field);
    }
    out.emplace_back(tessaly::r::utf8_of(name), value);
  }
  return out;
}

// Takes either form of the routine's first argument. A bare environment handle leaves every other
// field at its default. A request has each field checked for type, length and NA before its value
// is used, and this happens before any session options exist, so a refusal leaves nothing to undo.
Request read_request(SEXP first) {
  Request request;
  SEXP env = tessaly::session_request(first);
  if (env == R_NilValue) {
    request.env = first;
    return request;
  }
  request.env = field(env, "env");
  request.owner = field(env, "session");
  // NULL is allowed and means no owner. Otherwise it has to be an environment, which is handed on
  // to make_session_handle() at the end of ort_create_session().
  if (request.owner != R_NilValue && TYPEOF(request.owner) != ENVSXP) {
    fail(Failure::bad_argument,
         "The session request's `session` must be an environment.");
  }
  request.bytes = field(env, "bytes");
  // A zero-length raw vector is refused here, since any value but NULL makes ort_create_session()
  // ignore the path and load from these bytes.
  if (request.bytes != R_NilValue &&
      (TYPEOF(request.bytes) != RAWSXP || XLENGTH(request.bytes) == 0)) {
    fail(Failure::bad_argument,
         "The model's bytes must be a non-empty raw vector.");
  }
  SEXP level = field(env, "log_level");
  if (level != R_NilValue) {
    if (TYPEOF(level) != INTSXP || XLENGTH(level) != 1 ||
        INTEGER_RO(level)[0] < ORT_LOGGING_LEVEL_VERBOSE ||
        INTEGER_RO(level)[0] > ORT_LOGGING_LEVEL_FATAL) {
      fail(Failure::bad_argument,
           "The log level must be an integer from 0 (verbose) to 4 (fatal).");
    }
    request.log_level = INTEGER_RO(level)[0];
  }
  // Both fields are optional file paths held to the same rules, so one body serves them, writing
  // through a pointer to the member. Whether the file can be written is not looked at here.
  for (auto [name, out] :
       {std::pair{"profile", &request.profile},
        std::pair{"optimized_model", &request.optimized_model}}) {
    SEXP value = field(env, name);
    if (value == R_NilValue) continue;
    if (!is_string(value) || CHAR(STRING_ELT(value, 0))[0] == '\0' ||
        Rf_getCharCE(STRING_ELT(value, 0)) == CE_BYTES) {
      fail(Failure::bad_argument, "`%s` must be a file path.", name);
    }
    *out = tessaly::r::utf8_of(STRING_ELT(value, 0));
  }
  request.free_dims = dim_sizes(field(env, "free_dims"), "free_dims");
  request.free_dim_denotations =
      dim_sizes(field(env, "free_dim_denotations"), "free_dim_denotations");
  SEXP config = field(env, "config");
  if (config != R_NilValue) {
    SEXP keys = Rf_getAttrib(config, R_NamesSymbol);
    if (TYPEOF(config) != STRSXP || TYPEOF(keys) != STRSXP) {
      fail(Failure::bad_argument, "`config` must be a named character vector.");
    }
    for (R_xlen_t i = 0; i < XLENGTH(config); ++i) {
      SEXP key = STRING_ELT(keys, i);
      SEXP value = STRING_ELT(config, i);
      // The key must be non-empty text, but the value may be an empty string: only NA and
      // byte-marked values are refused.
      if (!is_text(key) || value == NA_STRING ||
          Rf_getCharCE(value) == CE_BYTES) {
        fail(Failure::bad_argument,
             "`config` must name each entry and give it a string.");
      }
      request.config.emplace_back(tessaly::r::utf8_of(key),
                                  tessaly::r::utf8_of(value));
    }
  }
  SEXP libraries = field(env, "custom_ops");
  if (libraries != R_NilValue) {
    if (TYPEOF(libraries) != STRSXP) {
      fail(Failure::bad_argument,
           "`custom_ops` must be a character vector of library paths.");
    }
    // The paths keep their order, which is the order the libraries are registered in later.
    for (R_xlen_t i = 0; i < XLENGTH(libraries); ++i) {
      if (!is_text(STRING_ELT(libraries, i))) {
        fail(Failure::bad_argument,
             "`custom_ops` must be a character vector of library paths.");
      }
      request.custom_ops.push_back(
          tessaly::r::utf8_of(STRING_ELT(libraries, i)));
    }
  }
  SEXP spinning = field(env, "allow_spinning");
  if (spinning != R_NilValue) {
    // NA has to be refused by name: NA_LOGICAL is a non-zero int, so the `!= 0` below would read
    // it as TRUE.
    if (TYPEOF(spinning) != LGLSXP || XLENGTH(spinning) != 1 ||
        LOGICAL_RO(spinning)[0] == NA_LOGICAL) {
      fail(Failure::bad_argument, "`allow_spinning` must be TRUE or FALSE.");
    }
    request.allow_spinning = LOGICAL_RO(spinning)[0] != 0;
  }
  SEXP expect = field(env, "expect");
  if (expect != R_NilValue) {
    // list(model = <hash>, external = <hashes named by location, or NULL>)
    SEXP model = TYPEOF(expect) == VECSXP ? field(expect, "model") : R_NilValue;
    SEXP external = TYPEOF(expect) == VECSXP ? field(expect, "external")
                                             : R_NilValue;
    // NULL has no names, so this is NULL as well when `external` was left out. Names are required
    // only once there is a hash to go with them.
    SEXP locations = Rf_getAttrib(external, R_NamesSymbol);
    if (!is_string(model) ||
        (external != R_NilValue &&
         (TYPEOF(external) != STRSXP ||
          (XLENGTH(external) > 0 && TYPEOF(locations) != STRSXP)))) {
      fail(Failure::bad_argument,
           "The session request's `expect` must be a list of the model's "
           "hash and the external files' hashes named by location.");
    }
    request.expect = true;
    request.expect_model = CHAR(STRING_ELT(model, 0));
    // Names and hashes are read by the same index, so each hash stays with its location. Only
    // those two members are filled, and `path` is left unset: the expectation is about content,
    // wherever the files now lie.
    for (R_xlen_t i = 0; external != R_NilValue && i < XLENGTH(external); ++i) {
      tessaly::ModelPart part;
      part.location = tessaly::r::utf8_of(STRING_ELT(locations, i));
      part.hash = CHAR(STRING_ELT(external, i));
      request.expect_external.push_back(std::move(part));
    }
  }
  return request;
}

// What a session made from a path read: list(path, location, hash), the
// model first, then each external data file.
SEXP files_read(const tessaly::ModelFiles& files) {
  namespace r = tessaly::r;
  // The three vectors grow in step, so element i of each describes the same file. A change that
  // adds to one must add to the others.
  std::vector<std::string> paths{files.model.path}, locations{""},
      hashes{files.model.hash};
  for (const tessaly::ModelPart& part : files.external) {
    paths.push_back(part.path);
    locations.push_back(part.location);
    hashes.push_back(part.hash);
  }
  // Each vector is protected before the next is made, as an allocation may run R's garbage
  // collector and free what nothing holds.
  Rcpp::Shield<SEXP> path(r::strings(paths));
  Rcpp::Shield<SEXP> location(r::strings(locations));
  Rcpp::Shield<SEXP> hash(r::strings(hashes));
  return r::named_list({"path", "location", "hash"}, {path, location, hash});
}

// Only regular files go to the runtime: a FIFO would block it in open()
// for as long as nothing writes to it, and a device is no model.
tessaly::platform::FileInfo checked_model_file(const std::string& path) {
  using tessaly::platform::FileKind;
  const tessaly::platform::FileInfo info = tessaly::platform::file_info(path);
  // Only the regular case returns; each other kind ends in fail() with its own wording. The caller
  // uses the returned device and inode to tell whether two paths lead to one file.
  switch (info.kind) {
    case FileKind::regular: return info;
    case FileKind::missing:
      fail(Failure::model, "Cannot load the model '%s': no such file.", path);
    case FileKind::loop:
      fail(Failure::model,
           "Cannot load the model '%s': its path goes round a loop of "
           "symbolic links.",
           path);
    // Folders, FIFOs and sockets are named for what they are, and whatever kind is left is called
    // a device.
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
  // A new R list holds NULL in every slot, and the loop relies on that for elements it skips.
  Rcpp::Shield<SEXP> shapes(r::alloc(VECSXP, n));
  Rcpp::Shield<SEXP> symbols(r::alloc(VECSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    const tessaly::IoInfo& io = infos[i];
    // Both slots stay NULL when the rank is unknown. That keeps it apart from a scalar, whose rank
    // is known to be 0 and whose shape is integer(0).
    if (!io.rank_known) continue;
    const R_xlen_t rank = static_cast<R_xlen_t>(io.dims.size());
    // Storing the new vector in the protected list at once protects it too, so it needs no Shield
    // of its own. The pointer taken next stays good because R does not move its objects.
    SET_VECTOR_ELT(shapes, i, r::alloc(INTSXP, rank));
    int* shape = INTEGER(VECTOR_ELT(shapes, i));
    std::vector<std::string> symbol(io.dims.size());
    for (size_t j = 0; j < io.dims.size(); ++j) {
      // R's integers have 32 bits, so a free dim and one too large to hold both become NA: -1
      // gives NA, 3 gives 3 and 3000000000 gives NA.
      shape[j] = io.dims[j] >= 0 && io.dims[j] <= INT_MAX
                     ? static_cast<int>(io.dims[j])
                     : NA_INTEGER;
      // There may be fewer symbols than dims; a dim without one keeps an empty string, which
      // becomes NA below.
      if (j < io.symbols.size()) symbol[j] = io.symbols[j];
    }
    SET_VECTOR_ELT(symbols, i, r::strings(symbol));
    SEXP held = VECTOR_ELT(symbols, i);
    // Done on the finished R vector, since std::string has no NA. A shape of [batch, 3] ends up as
    // shape c(NA, 3) and symbols c("batch", NA).
    for (size_t j = 0; j < symbol.size(); ++j) {
      if (symbol[j].empty()) SET_STRING_ELT(held, j, NA_STRING);
    }
  }
  return r::named_list({"name", "type", "shape", "symbols"},
                       {name, type, shapes, symbols});
}

// Builds a named list of six strings, the version and the custom entries. The strings the runtime
// allocates are copied into std::string first and released by their smart pointers.
SEXP metadata(const Ort::Session& session,
              const std::string& producer_version) {
  namespace r = tessaly::r;
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::ModelMetadata meta = session.GetModelMetadata();
  std::vector<Ort::AllocatedStringPtr> keys =
      meta.GetCustomMetadataMapKeysAllocated(allocator);
  std::vector<std::string> key_texts, values;
  // A key with a NUL byte comes back cut short at it, and the runtime then
  // finds no value under what is left: that value is NA.
  std::vector<R_xlen_t> lost;
  for (const Ort::AllocatedStringPtr& key : keys) {
    key_texts.push_back(key.get());
    Ort::AllocatedStringPtr value =
        meta.LookupCustomMetadataMapAllocated(key.get(), allocator);
    // Taken before the push below, so the size is the index this value is about to get. With three
    // values held, a lost fourth is recorded as 3.
    if (!value) lost.push_back(static_cast<R_xlen_t>(values.size()));
    values.push_back(value ? value.get() : "");
  }
  Rcpp::Shield<SEXP> custom(r::strings(values));
  for (R_xlen_t i : lost) SET_STRING_ELT(custom, i, NA_STRING);
  Rcpp::Shield<SEXP> custom_names(r::strings(key_texts));
  r::set_attr(custom, R_NamesSymbol, custom_names);
  // Takes the pointer by value, so the runtime's string is freed as the lambda returns its copy. A
  // null pointer gives an empty string, because std::string cannot be built from one.
  auto text = [&](Ort::AllocatedStringPtr value) {
    return std::string(value ? value.get() : "");
  };
  // The runtime does not report producer_version; it was read from the
  // model's bytes.
  Rcpp::Shield<SEXP> fields(
      r::strings({text(meta.GetProducerNameAllocated(allocator)),
                  producer_version, text(meta.GetGraphNameAllocated(allocator)),
                  text(meta.GetDomainAllocated(allocator)),
                  text(meta.GetDescriptionAllocated(allocator)),
                  text(meta.GetGraphDescriptionAllocated(allocator))}));
  // Slots 0 to 5 are the strings of `fields`, 6 is the version and 7 the custom entries. `labels`
  // names them by position, so the order has to agree in all three places.
  Rcpp::Shield<SEXP> out(r::alloc(VECSXP, 8));
  for (R_xlen_t i = 0; i < 6; ++i) {
    // Rf_ScalarString() allocates and so can raise an R error, which would jump over the
    // destructors of the C++ objects here if it were called bare.
    SET_VECTOR_ELT(out, i, r::guarded([&] {
                     return Rf_ScalarString(STRING_ELT(fields, i));
                   }));
  }
  // The runtime reports a model without a version as INT64_MAX.
  const int64_t version = meta.GetVersion();
  // The version goes to R as a double because R's integers stop at 2147483647. Doubles hold whole
  // numbers exactly up to 2^53.
  SET_VECTOR_ELT(out, 6,
                 r::scalar_real(version == std::numeric_limits<int64_t>::max()
                                    ? NA_REAL
                                    : static_cast<double>(version)));
  SET_VECTOR_ELT(out, 7, custom);
  Rcpp::Shield<SEXP> labels(
      r::strings({"producer_name", "producer_version", "graph_name", "domain",
                  "description", "graph_description", "version", "custom"}));
  r::set_attr(out, R_NamesSymbol, labels);
  return out;
}

}  // namespace

// Gives R the environment's handle and the names of the execution providers the runtime offers.
// The order matters: the API is set up first, then the telemetry variable, and only then the
// environment that reads it.
SEXP ort_create_env() {
  return tessaly::translated([&]() -> SEXP {
    tessaly::ensure_api();
    // Telemetry stays off unless the user set ORT_DISABLE_TELEMETRY before
    // the environment was made (to 0, to opt in): the runtime reads the
    // variable as it makes its environment, and events are turned off too.
    const char* telemetry = std::getenv("ORT_DISABLE_TELEMETRY");
    // A variable set to nothing counts as unset.
    if (telemetry == nullptr || *telemetry == '\0') {
      tessaly::platform::set_environment("ORT_DISABLE_TELEMETRY", "1");
      // Points at a literal from here on, since changing the environment may invalidate the
      // pointer getenv() gave.
      telemetry = "1";
    }
    // Only the exact text "0" opts in. Anything else, "false" included, turns the events off.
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
    // The handle takes over the C++ object. The Shield keeps it from being collected while the
    // list below is allocated.
    Rcpp::Shield<SEXP> env(tessaly::make_env_handle(std::move(handle)));
    return tessaly::r::named_list({"handle", "providers"}, {env, providers});
  });
}

// Works in a fixed order: check the request, fill the options, check the files, open the session,
// then describe it for R. The R handle is made only after all the checks, so a refused model never
// reaches R. `model_path` is read as a file only when the request has no bytes; otherwise it
// serves as the name in messages and in the handle.
SEXP ort_create_session(SEXP env, std::string model_path,
                        std::string optimization, std::string execution_mode,
                        int intra_threads, int inter_threads) {
  return tessaly::translated([&]() -> SEXP {
    tessaly::ensure_api();
    const Request request = read_request(env);
    // This shared pointer keeps the runtime's environment alive through the load, apart from the R
    // object it came from.
    std::shared_ptr<tessaly::RuntimeEnv> environment =
        tessaly::env_from(request.env);
    // The runtime reads the options as it makes the session, so everything has to be set on them
    // before the open below.
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(optimization_level(optimization));
    options.SetExecutionMode(execution_mode_of(execution_mode));
    options.SetIntraOpNumThreads(thread_count(intra_threads, "intra_threads"));
    options.SetInterOpNumThreads(thread_count(inter_threads, "inter_threads"));
    options.SetLogSeverityLevel(request.log_level);
    // Threads that spin once out of work burn their cores while R works
    // between runs; asleep, they cost a wake-up at the next parallel step.
    const char* spin = request.allow_spinning ? "1" : "0";
    // Set ahead of the request's `config` entries, which are added further down and may name the
    // same keys.
    options.AddConfigEntry("session.intra_op.allow_spinning", spin);
    options.AddConfigEntry("session.inter_op.allow_spinning", spin);
    if (!request.profile.empty()) {
      // runtime_path() gives the path in the form the runtime takes, wide characters on Windows.
      // The temporary lives until the call ends, so its c_str() is good for the call.
      options.EnableProfiling(
          tessaly::platform::runtime_path(request.profile).c_str());
    }
    if (!request.optimized_model.empty()) {
      options.SetOptimizedModelFilePath(
          tessaly::platform::runtime_path(request.optimized_model).c_str());
    }
    // Gives the model's named free dims a fixed size: with free_dims = c(batch = 4L), each dim
    // called "batch" is 4 in this session.
    for (const auto& [name, value] : request.free_dims) {
      options.AddFreeDimensionOverrideByName(name.c_str(), value);
    }
    // The C API's own: the C++ wrapper's AddFreeDimensionOverride() of
    // ONNX Runtime 1.29 overrides by name.
    for (const auto& [denotation, value] : request.free_dim_denotations) {
      // The C API reports failure by a returned status, which ThrowOnError() turns into the
      // exception the wrapper's own methods throw.
      Ort::ThrowOnError(Ort::GetApi().AddFreeDimensionOverride(
          options, denotation.c_str(), value));
    }
    for (const auto& [key, value] : request.config) {
      // Caught per entry, so the message can name the key that was refused.
      try {
        options.AddConfigEntry(key.c_str(), value.c_str());
      } catch (const Ort::Exception& e) {
        fail(Failure::model,
             "ONNX Runtime refused the `config` entry \"%s\": %s", key,
             e.what());
      }
    }
    // Before the model loads, which needs their operators.
    for (const std::string& library : request.custom_ops) {
      // Caught per library, so the message names the one that would not load.
      try {
        options.RegisterCustomOpsLibrary(
            tessaly::platform::runtime_path(library).c_str());
      } catch (const Ort::Exception& e) {
        fail(Failure::model, "Cannot load the custom operator library '%s': %s",
             library, e.what());
      }
    }
    // Filled by one of two branches. For a model given as bytes only `producer_version` is set, so
    // its handle ends up with no external files.
    tessaly::ModelFiles files;
    if (request.bytes == R_NilValue) {
      // Comes before anything opens the path, so that reading the files cannot block on a FIFO
      // either.
      const tessaly::platform::FileInfo model = checked_model_file(model_path);
      if (!request.optimized_model.empty()) {
        // The runtime writes the optimised model over whatever is there.
        const tessaly::platform::FileInfo target =
            tessaly::platform::file_info(request.optimized_model);
        // Compares the files and not the text of the paths, so "m.onnx" and "./m.onnx" count as
        // one file, and so do two hard links. A target that is not a regular file, such as one yet
        // to be written, cannot be the model.
        if (target.kind == tessaly::platform::FileKind::regular &&
            target.device == model.device && target.inode == model.inode) {
          fail(Failure::bad_argument,
               "`optimized_model` is the model's own file '%s': the runtime "
               "would write over the model. Give another path.",
               request.optimized_model);
        }
      }
      files = tessaly::read_model_files(model_path);
      // The external files were read whole, so they are checked before the
      // runtime makes anything of them; the model's hash comes as it loads.
      const std::string changed =
          tessaly::changed_file(files, "", request.expect_external);
      // Only a re-opened session brings expected hashes; for a new one the list compared against
      // is empty.
      if (!changed.empty()) {
        fail(Failure::model,
             "This session was made from '%s', whose external data file '%s' "
             "has changed since, so it cannot re-open here. Make a new "
             "session.",
             model_path, changed);
      }
    } else {
      // Has to come before open_model(), which is given these options.
      tessaly::refuse_external_data(options);
      files.producer_version =
          tessaly::scan_model(
              reinterpret_cast<const char*>(RAW_RO(request.bytes)),
              static_cast<size_t>(XLENGTH(request.bytes)))
              .producer_version;
    }

    // The try block below leaves either a handle or the text of the problem. The failure is raised
    // after it, where the wording can depend on how the model was given.
    tessaly::Session handle;
    std::string problem;
    try {
      Ort::Session session =
          request.bytes == R_NilValue
              ? tessaly::open_files(environment->env, files, options)
              : tessaly::open_model(environment->env, request.bytes, nullptr,
                                    options);
      // Inside the try as well, so a runtime error while the handle is built is reported as a
      // failure to load the model.
      handle = std::make_shared<SessionHandle>(environment, std::move(session),
                                               model_path);
    } catch (const Ort::Exception& e) {
      problem = e.what();
    }
    if (handle) {
      // Checked before the session is wrapped for R, so one whose model has changed is dropped
      // here.
      if (request.expect && files.model.hash != request.expect_model) {
        fail(Failure::model,
             "This session was made from '%s', whose content has changed "
             "since, so it cannot re-open here. Make a new session, or a "
             "portable one with ort_session(path, embed = TRUE).",
             model_path);
      }
    } else {
      // The runtime's message text is the only sign of the cause used here. Both wordings quote
      // that message in full, so nothing is lost if the match is wrong.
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
    handle->intra_threads = intra_threads > 0
                                ? intra_threads
                                : static_cast<int>(std::max(
                                      1u, std::thread::hardware_concurrency()));
    handle->model_path = model_path;
    handle->model_hash = files.model.hash;
    for (const tessaly::ModelPart& part : files.external) {
      handle->external.push_back(
          {part.location, part.path, part.hash, nullptr});
    }
    // Moved only now, since opening the session needed them. Nothing below may read the local
    // `options`.
    handle->options = std::move(options);
    // These three read through `handle`, so they have to come before it is moved into the R
    // object.
    Rcpp::Shield<SEXP> inputs(signature(handle->inputs));
    Rcpp::Shield<SEXP> outputs(signature(handle->outputs));
    Rcpp::Shield<SEXP> meta(metadata(handle->session, files.producer_version));
    // NULL for a model given as bytes, which read no files.
    Rcpp::Shield<SEXP> read(request.bytes == R_NilValue ? files_read(files)
                                                        : R_NilValue);
    Rcpp::Shield<SEXP> graph(tessaly::graph_summary(model_path, request.bytes));
    // The last use of `handle` before the move. For a model loaded from its path the value passed
    // is NULL.
    handle->bytes.keep(request.bytes);
    // `handle` is empty after this call. The Shields on the parts made above hold them until the
    // list below refers to them.
    Rcpp::Shield<SEXP> session(
        tessaly::make_session_handle(std::move(handle), request.owner));
    return tessaly::r::named_list(
        {"handle", "inputs", "outputs", "metadata", "files", "graph"},
        {session, inputs, outputs, meta, read, graph});
  });
}

// The count comes from the signature held by the handle, so the runtime is not asked again. It is
// narrowed to int because that is what R takes.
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

// Returns a copy in the model's order, so changing it does not touch the session.
std::vector<std::string> ort_session_input_names(SEXP session) {
  return tessaly::translated(
      [&] { return tessaly::session_from(session)->input_names; });
}

std::vector<std::string> ort_session_output_names(SEXP session) {
  return tessaly::translated(
      [&] { return tessaly::session_from(session)->output_names; });
}

namespace tessaly {

// Ends the session's profiling and gives the path of the trace, or NULL when there is none to
// give. `held` shares ownership of the session, which therefore stays alive until the path has
// been used.
SEXP end_profiling(SEXP handle) {
  const Session held = session_from(handle);
  Ort::AllocatorWithDefaultOptions allocator;
  // Empty when the session does not profile, or no longer does: the
  // runtime writes the trace once.
  const std::string path = held->session.EndProfilingAllocated(allocator).get();
  if (path.empty()) return R_NilValue;
  // A path from the runtime does not prove that a trace was written, so the file itself is looked
  // for before R is told of it.
  if (platform::file_info(path).kind != platform::FileKind::regular) {
    fail(Failure::run,
         "The runtime ended the profiling of '%s' but wrote no trace at "
         "'%s': its folder is gone, or the name is too long for the file "
         "system. Profile again with ort_session(profile = ) in a folder "
         "that exists.",
         held->label, path);
  }
  return r::string(path);
}

}  // namespace tessaly
