// The runtime's API table and the handles that stand for its objects in R.
#include "backend.h"
#include "elements.h"
#include "interrupt.h"

#include "platform.h"

#include <atomic>
#include <future>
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
    fail(Failure::run,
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

// The address of a handle is a heap-held std::shared_ptr to its object,
// freed here or by close_session(): whoever else holds the object keeps it.
template <typename T>
void finalize(SEXP handle) {
  std::unique_ptr<std::shared_ptr<T>> owned(
      static_cast<std::shared_ptr<T>*>(R_ExternalPtrAddr(handle)));
  R_ClearExternalPtr(handle);
}

template <typename T>
SEXP make_handle(std::shared_ptr<T> object, SEXP tag, SEXP prot) {
  auto owned = std::make_unique<std::shared_ptr<T>>(std::move(object));
  Rcpp::Shield<SEXP> handle(r::guarded(
      [&] { return R_MakeExternalPtr(owned.get(), tag, prot); }));
  r::guarded([&] {
    R_RegisterCFinalizerEx(handle, finalize<T>, TRUE);
    return R_NilValue;
  });
  owned.release();  // the finalizer's from here on
  return handle;
}

// The handle's own reference, or null for a closed handle.
template <typename T>
std::shared_ptr<T>* holder_of(SEXP handle, SEXP tag, const char* what,
                              const char* maker) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != tag) {
    fail(Failure::bad_argument,
         "Expected a tessaly %s handle, got an object of type '%s'. Make one "
         "with %s.",
         what, Rf_type2char(TYPEOF(handle)), maker);
  }
  return static_cast<std::shared_ptr<T>*>(R_ExternalPtrAddr(handle));
}

template <typename T>
std::shared_ptr<T> object_from(SEXP handle, SEXP tag, const char* what,
                               const char* maker) {
  std::shared_ptr<T>* holder = holder_of<T>(handle, tag, what, maker);
  if (holder == nullptr || !*holder) {
    fail(Failure::bad_argument,
         "This tessaly %s handle is no longer valid: it was closed, or "
         "comes from another R process. Make a new one with %s.",
         what, maker);
  }
  return *holder;
}

}  // namespace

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

namespace {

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

RuntimeEnv::~RuntimeEnv() {
  if (pid != platform::process_id()) env.release();
}

SessionHandle::SessionHandle(std::shared_ptr<RuntimeEnv> env_,
                             Ort::Session session_, std::string label_)
    : env(std::move(env_)),
      session(std::move(session_)),
      label(std::move(label_)),
      pid(platform::process_id()),
      inputs(io_infos(session, true)),
      outputs(io_infos(session, false)),
      input_names(names(inputs)),
      output_names(names(outputs)) {}

// A session of a parent process waits on thread pools that fork() did not
// copy: destroying it here would hang. Its memory is the parent's copy,
// freed when this process ends.
SessionHandle::~SessionHandle() {
  if (pid == platform::process_id()) return;
  arena.release();
  session.release();
}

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
  return make_handle(std::shared_ptr<EnvHandle>(std::move(env)), env_tag(),
                     R_NilValue);
}

SEXP make_session_handle(Session session, SEXP owner) {
  return make_handle(std::move(session), session_tag(), owner);
}

void refuse_external_data(Ort::SessionOptions& options) {
  options.AddConfigEntry(
      "session.model_external_initializers_file_folder_path",
      "/nonexistent/tessaly: a model given as bytes has no external data");
}

Ort::Session open_model(const Ort::Env& env, SEXP bytes,
                        const ModelFiles* files,
                        const Ort::SessionOptions& options) {
  // Loading and optimising a model can take a long time, and the runtime
  // cannot be told to stop, so it happens on a thread of its own while R's
  // thread waits and watches for Ctrl-C. On Ctrl-C the work goes on in the
  // background after this call has returned, so it owns all it uses: a
  // copy of the options, the model's bytes (an R vector kept from the
  // collector until it is done, or the files read, which it shares) and a
  // hold on the environment, lest R free it first (the runtime has one
  // environment per process and counts its holders).
  OrtEnv* environment = env;
  Ort::Env hold(ORT_LOGGING_LEVEL_FATAL, "tessaly");
  Ort::SessionOptions copy = options.Clone();
  std::vector<Bytes> keep;
  const void* data = nullptr;
  size_t size = 0;
  std::basic_string<ORTCHAR_T> model_path;
  if (bytes != R_NilValue) {
    data = RAW(bytes);
    size = static_cast<size_t>(XLENGTH(bytes));
  } else {
    model_path = platform::runtime_path(files->model.path);
    if (!files->external.empty()) {
      std::vector<std::basic_string<ORTCHAR_T>> names;
      std::vector<char*> buffers;
      std::vector<size_t> sizes;
      for (const ModelPart& part : files->external) {
        names.push_back(platform::runtime_path(part.location));
        // The runtime only reads them: it copies each into its own tensors.
        buffers.push_back(const_cast<char*>(part.bytes->data()));
        sizes.push_back(part.bytes->size());
        keep.push_back(part.bytes);
      }
      copy.AddExternalInitializersFromFilesInMemory(names, buffers, sizes);
    }
  }
  return interruptibly(
      [environment, hold = std::move(hold), data, size,
       model_path = std::move(model_path), copy = std::move(copy),
       keep = std::move(keep)]() {
        OrtSession* made = nullptr;
        if (data == nullptr) {
          Ort::ThrowOnError(Ort::GetApi().CreateSession(
              environment, model_path.c_str(), copy, &made));
        } else {
          Ort::ThrowOnError(Ort::GetApi().CreateSessionFromArray(
              environment, data, size, copy, &made));
        }
        return Ort::Session(made);
      },
      bytes);
}

Ort::Session open_files(const Ort::Env& env, ModelFiles& files,
                        const Ort::SessionOptions& options) {
  // The model's hash is taken on a thread of its own while the runtime
  // reads the model on another: opening then takes hardly longer than the
  // runtime alone.
  std::future<std::string> hash =
      std::async(std::launch::async | std::launch::deferred, hash_file,
                 files.model.path);
  Ort::Session session = open_model(env, R_NilValue, &files, options);
  files.model.hash = hash.get();
  return session;
}

std::string changed_file(const ModelFiles& files, const std::string& model_hash,
                         const std::vector<ModelPart>& external) {
  if (!model_hash.empty() && files.model.hash != model_hash) {
    return files.model.path;
  }
  for (const ModelPart& then : external) {
    for (const ModelPart& now : files.external) {
      if (now.location == then.location && now.hash != then.hash) {
        return now.path;
      }
    }
  }
  return std::string();
}

namespace {

// The model's bytes, for a session made from them: the R session object
// the handle keeps holds them.
SEXP bytes_of(SEXP handle) {
  SEXP owner = R_ExternalPtrProtected(handle);
  if (TYPEOF(owner) != ENVSXP) return R_NilValue;
  SEXP bytes = Rf_findVarInFrame(owner, Rf_install("bytes"));
  return TYPEOF(bytes) == RAWSXP && XLENGTH(bytes) > 0 ? bytes : R_NilValue;
}

// In a forked child, a session of the parent's is made again, once: the
// parent's runtime session waits on thread pools that fork() did not copy.
// It comes from the model's bytes, or from its files while they hold what
// the parent read; anything else would run another model than the
// parent's.
void reopen_after_fork(SessionHandle& s, SEXP handle) {
  SEXP bytes = bytes_of(handle);
  ModelFiles files;
  std::string problem;
  Ort::Session session{nullptr};
  if (bytes == R_NilValue) {
    std::string changed;
    try {
      files = read_model_files(s.model_path);
      // The external files first, as read; the model's hash as it loads.
      changed = changed_file(files, "", s.external);
      if (changed.empty()) {
        session = open_files(s.env->env, files, s.options);
        changed = changed_file(files, s.model_hash, {});
      }
    } catch (const Ort::Exception& e) {
      problem = e.what();
    } catch (const Error& e) {
      fail(Failure::model,
           "Cannot make the session of '%s' again in this forked process: %s",
           s.label, e.what());
    }
    if (!changed.empty() && changed == files.model.path) {
      fail(Failure::model,
           "Cannot make the session again in this forked process: its model "
           "file '%s' changed since the session was made, and the process "
           "would run another model than its parent. Make the session with "
           "ort_session(path, embed = TRUE), which carries the model's "
           "bytes, or make a new session here.",
           changed);
    }
    if (!changed.empty()) {
      // A model with external data cannot be embedded.
      fail(Failure::model,
           "Cannot make the session again in this forked process: its "
           "external data file '%s' changed since the session was made, and "
           "the process would run another model than its parent. Make a new "
           "session here.",
           changed);
    }
  } else {
    try {
      session = open_model(s.env->env, bytes, nullptr, s.options);
    } catch (const Ort::Exception& e) {
      problem = e.what();
    }
  }
  if (!problem.empty()) {
    fail(Failure::model,
         "Cannot make the session of '%s' again in this forked process: %s",
         s.label, problem);
  }
  // The parent's session is left as it is (see ~SessionHandle), and so is
  // its arena.
  s.arena.release();
  s.session.release();
  s.session = std::move(session);
  s.generation = fork_generation();
  s.pid = platform::process_id();
}

}  // namespace

std::shared_ptr<RuntimeEnv> env_from(SEXP handle) {
  return object_from<EnvHandle>(handle, env_tag(), "environment",
                                "ort_session()")
      ->env;
}

Session live_session(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != session_tag()) {
    return nullptr;
  }
  const auto* holder =
      static_cast<std::shared_ptr<SessionHandle>*>(R_ExternalPtrAddr(handle));
  if (holder == nullptr || !*holder) return nullptr;
  Session s = *holder;
  if (s->generation != fork_generation()) reopen_after_fork(*s, handle);
  return s;
}

Session session_from(SEXP handle) {
  Session s = live_session(handle);
  if (!s) {
    // Says why not.
    object_from<SessionHandle>(handle, session_tag(), "session",
                               "ort_session()");
  }
  return s;
}

SEXP share_session(SEXP handle, SEXP owner) {
  if (TYPEOF(owner) != ENVSXP) {
    fail(Failure::bad_argument,
         "A shared session handle keeps an R session object, not an object "
         "of type '%s'.",
         Rf_type2char(TYPEOF(owner)));
  }
  return make_session_handle(session_from(handle), owner);
}

void close_session(SEXP handle) {
  std::shared_ptr<SessionHandle>* holder = holder_of<SessionHandle>(
      handle, session_tag(), "session", "ort_session()");
  if (holder != nullptr) finalize<SessionHandle>(handle);
}

}  // namespace tessaly
