// The runtime's API table and the handles that stand for its objects in R.
#include "backend.h"
#include "elements.h"

#include "platform.h"

#include <atomic>
#include <mutex>

namespace tessaly {

namespace {

std::atomic<unsigned> forks{0};

void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

unsigned fork_generation() { return forks.load(std::memory_order_relaxed); }

void ensure_api() {
  static std::once_flag once;
  static const OrtApi* api = nullptr;
  std::call_once(once, [] {
    api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    if (api != nullptr) Ort::InitApi(api);
    platform::at_fork(nullptr, nullptr, count_fork);
  });
  if (api == nullptr) {
    Rcpp::stop(
        "ONNX Runtime %s is older than the headers tessaly was built with "
        "(C API version %d). Install a newer runtime with ort_install() "
        "or point ONNXRUNTIME_HOME at one, then reinstall tessaly.",
        OrtGetApiBase()->GetVersionString(), ORT_API_VERSION);
  }
}

namespace {

SEXP env_tag() {
  static SEXP tag = Rf_install("tessaly_env");
  return tag;
}

SEXP session_tag() {
  static SEXP tag = Rf_install("tessaly_session");
  return tag;
}

// A handle made in another process (the parent of a fork()) stands for an
// object whose runtime threads did not survive the fork: destroying it
// would wait on them forever. The child leaves it alone; its memory is the
// parent's copy, freed when the child ends.
template <typename T>
void finalize(SEXP handle) {
  std::unique_ptr<T> owned(static_cast<T*>(R_ExternalPtrAddr(handle)));
  R_ClearExternalPtr(handle);
  if (owned && owned->pid != platform::process_id()) owned.release();
}

template <typename T>
SEXP make_handle(std::unique_ptr<T> object, SEXP tag, SEXP prot) {
  Rcpp::Shield<SEXP> handle(R_MakeExternalPtr(object.get(), tag, prot));
  R_RegisterCFinalizerEx(handle, finalize<T>, TRUE);
  object.release();  // owned by the finalizer from here on
  return handle;
}

template <typename T>
T& object_from(SEXP handle, SEXP tag, const char* what, const char* maker) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != tag) {
    fail(Failure::bad_argument, "Expected a tessaly %s handle, got an object of type '%s'. "
               "Make one with %s.",
               what, Rf_type2char(TYPEOF(handle)), maker);
  }
  void* address = R_ExternalPtrAddr(handle);
  if (address == nullptr) {
    fail(Failure::bad_argument, "This tessaly %s handle is no longer valid (handles do not "
               "survive saving and reloading, or a new R session). Make a "
               "new one with %s.",
               what, maker);
  }
  return *static_cast<T*>(address);
}

std::string type_text(const Ort::ConstTypeInfo& info) {
  switch (info.GetONNXType()) {
    case ONNX_TYPE_TENSOR:
      return element_type_name(
          info.GetTensorTypeAndShapeInfo().GetElementType());
    case ONNX_TYPE_SPARSETENSOR:
      return std::string("sparse<") +
             element_type_name(
                 info.GetTensorTypeAndShapeInfo().GetElementType()) +
             ">";
    case ONNX_TYPE_SEQUENCE:
      return "sequence<" +
             type_text(info.GetSequenceTypeInfo().GetSequenceElementType()
                           .GetConst()) +
             ">";
    case ONNX_TYPE_MAP: {
      Ort::ConstMapTypeInfo map = info.GetMapTypeInfo();
      return std::string("map<") + element_type_name(map.GetMapKeyType()) +
             ", " + type_text(map.GetMapValueType().GetConst()) + ">";
    }
    case ONNX_TYPE_OPTIONAL:
      return "optional<" +
             type_text(info.GetOptionalTypeInfo().GetOptionalElementType()
                           .GetConst()) +
             ">";
    default:
      return "unknown";
  }
}

IoInfo io_info(std::string name, const Ort::TypeInfo& info) {
  IoInfo io;
  io.name = std::move(name);
  io.kind = info.GetONNXType();
  io.type = type_text(info.GetConst());
  if (io.kind == ONNX_TYPE_TENSOR) {
    Ort::ConstTensorTypeAndShapeInfo tensor = info.GetTensorTypeAndShapeInfo();
    io.element = tensor.GetElementType();
    io.dims = tensor.GetShape();
    for (const char* symbol : tensor.GetSymbolicDimensions()) {
      io.symbols.emplace_back(symbol == nullptr ? "" : symbol);
    }
    io.rank_known = tensor.HasShape();
  }
  return io;
}

std::vector<IoInfo> io_infos(const Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  const size_t n = inputs ? session.GetInputCount() : session.GetOutputCount();
  std::vector<IoInfo> infos;
  infos.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Ort::AllocatedStringPtr name =
        inputs ? session.GetInputNameAllocated(i, allocator)
               : session.GetOutputNameAllocated(i, allocator);
    infos.push_back(io_info(name.get(), inputs ? session.GetInputTypeInfo(i)
                                                : session.GetOutputTypeInfo(i)));
  }
  return infos;
}

std::vector<std::string> names(const std::vector<IoInfo>& infos) {
  std::vector<std::string> out;
  out.reserve(infos.size());
  for (const IoInfo& io : infos) out.push_back(io.name);
  return out;
}

}  // namespace

SessionHandle::SessionHandle(std::shared_ptr<Ort::Env> env_,
                             Ort::Session session_, std::string label_,
                             int log_level_)
    : env(std::move(env_)),
      session(std::move(session_)),
      label(std::move(label_)),
      log_level(log_level_),
      pid(platform::process_id()),
      inputs(io_infos(session, true)),
      outputs(io_infos(session, false)),
      input_names(names(inputs)),
      output_names(names(outputs)) {}

std::string IoInfo::shape_text() const {
  if (!rank_known) return "any shape";
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) text += ", ";
    if (dims[i] >= 0) {
      text += std::to_string(dims[i]);
    } else if (i < symbols.size() && !symbols[i].empty()) {
      text += symbols[i];
    } else {
      text += "?";
    }
  }
  return text + "]";
}

std::string r_dims(const std::vector<int64_t>& dims) {
  std::string text = "c(";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + ")";
}

SEXP make_env_handle(std::unique_ptr<EnvHandle> env) {
  return make_handle(std::move(env), env_tag(), R_NilValue);
}

SEXP make_session_handle(std::unique_ptr<SessionHandle> session, SEXP keep) {
  return make_handle(std::move(session), session_tag(), keep);
}

Ort::Session open_model(const Ort::Env& env, const std::string& path,
                        SEXP bytes, const Ort::SessionOptions& options) {
  if (bytes == R_NilValue) return Ort::Session(env, path.c_str(), options);
  return Ort::Session(env, RAW(bytes), static_cast<size_t>(XLENGTH(bytes)),
                      options);
}

namespace {

// In a forked child, a session of the parent's is made again, once: the
// parent's runtime session waits on thread pools that fork() did not copy.
// It is left as it is (its memory is the parent's copy, freed when the
// child ends), and so is its arena.
void reopen_after_fork(SessionHandle& s) {
  s.arena.release();
  s.session.release();
  std::string problem;
  try {
    s.session = open_model(*s.env, s.model_path, s.bytes, s.options);
  } catch (const Ort::Exception& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    fail(Failure::model,
         "Cannot load the model '%s' again in this forked process: %s",
         s.label, problem);
  }
  s.generation = fork_generation();
  s.pid = platform::process_id();
}

}  // namespace

EnvHandle& env_from(SEXP handle) {
  return object_from<EnvHandle>(handle, env_tag(), "environment",
                                "ort_session()");
}

void close_session(SEXP handle) {
  session_from(handle);
  finalize<SessionHandle>(handle);
}

SessionHandle& session_from(SEXP handle) {
  SessionHandle& s = object_from<SessionHandle>(handle, session_tag(),
                                                "session", "ort_session()");
  if (s.generation != fork_generation()) reopen_after_fork(s);
  return s;
}

}  // namespace tessaly
