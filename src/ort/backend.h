// Shared by the units of the ONNX Runtime back-end: the runtime's API, the
// handle types that cross into R, and the helpers that check them.
#ifndef TESSALY_ORT_BACKEND_H
#define TESSALY_ORT_BACKEND_H

#include "../ort_operations.h"

// The C++ wrapper must not pick the API table itself at load time: a runtime
// older than these headers would hand it a null table. ensure_api() asks
// for it and turns that case into an R error.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT

#include "errors.h"
#include "model_file.h"
#include "platform.h"
#include "rvalue.h"

#include <memory>
#include <string>
#include <vector>

namespace tessaly {

// Makes the runtime's API table available to the C++ wrapper, once.
void ensure_api();

// The runtime's environment. A process made by fork() does not destroy its
// parent's: the runtime's threads behind it did not survive the fork, and
// its memory is the parent's copy, freed when the child ends.
struct RuntimeEnv {
  Ort::Env env;
  long long pid = platform::process_id();  // the process that made it

  explicit RuntimeEnv(Ort::Env env_) : env(std::move(env_)) {}
  ~RuntimeEnv();
  RuntimeEnv(const RuntimeEnv&) = delete;
  RuntimeEnv& operator=(const RuntimeEnv&) = delete;
};

struct EnvHandle {
  std::shared_ptr<RuntimeEnv> env;
};

// What a model declares for one of its inputs or outputs. A dim of -1 is
// free (its name, if it has one, is in `symbols`); `rank_known` is false
// when the model gives no shape at all.
struct IoInfo {
  std::string name;
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  bool rank_known = false;
  std::vector<int64_t> dims;
  std::vector<std::string> symbols;
  std::string type;  // "float", "sequence<map<string, float>>", ...

  // The declared shape as tessaly prints it: "[batch, 3]", or "any shape".
  std::string shape_text() const;
};

// How many fork()s this process is removed from the one that loaded the
// library: a session made at another generation belongs to a parent, whose
// runtime threads this process does not have.
unsigned fork_generation();

// A loaded model. R's handle holds one reference and every routine that
// uses the session another, for the whole call: closing the session, or a
// finalizer that runs during the call, only lets go of the handle's. The
// environment is shared so that it outlives every session made from it.
// What the model declares is read once here, not on every run.
struct SessionHandle {
  std::shared_ptr<RuntimeEnv> env;
  Ort::Session session;
  std::string label;  // the model's path, or a note that it came as bytes
  long long pid;      // the process that made `session`
  // Reused by every run; the interrupt watcher may set its terminate flag.
  Ort::RunOptions run_options;
  std::vector<IoInfo> inputs;
  std::vector<IoInfo> outputs;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  Ort::MemoryInfo memory_info =
      Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The session's own allocator, its arena, made by the first run that needs
  // it: input tensors come from it, so that their memory, once touched, is
  // used again by every later run. Declared after `session`, so released
  // before it.
  mutable Ort::Allocator arena{nullptr};
  // Threads the session runs an operator on (0: the runtime's choice, one
  // per core); conversions large enough to gain use as many.
  int intra_threads = 1;
  // What a forked child needs to make the session again: the options, and
  // the model's path with the hash of what it read there, of the model and
  // of each external data file (a session made from bytes finds them in the
  // R object its handle keeps).
  std::string model_path;
  std::string model_hash;
  std::vector<ModelPart> external;  // without their bytes
  Ort::SessionOptions options;
  // fork_generation() when the runtime session was made.
  unsigned generation = fork_generation();

  SessionHandle(std::shared_ptr<RuntimeEnv> env_, Ort::Session session_,
                std::string label_);
  ~SessionHandle();
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
};

using Session = std::shared_ptr<SessionHandle>;

// Options for a session made from bytes: the runtime resolves a model's
// external data files against a folder, by default R's working directory
// when there is no model path. Such a model gets a folder that does not
// exist, so that naming external data fails to load rather than reads
// whatever files sit there.
void refuse_external_data(Ort::SessionOptions& options);

// A runtime session for a model's bytes, `bytes`, a raw vector; or else
// for its file, the external data files it names given from memory as
// `files` holds them.
Ort::Session open_model(const Ort::Env& env, SEXP bytes,
                        const ModelFiles* files,
                        const Ort::SessionOptions& options);

// The same for a model's files, whose hash it takes meanwhile (into
// files.model.hash).
Ort::Session open_files(const Ort::Env& env, ModelFiles& files,
                        const Ort::SessionOptions& options);

// The first of `files` whose content is not what `model_hash` and
// `external` (location and hash) say: its path, or "" when all match. An
// external file `external` does not list is not checked, nor the model's
// when `model_hash` is empty.
std::string changed_file(const ModelFiles& files, const std::string& model_hash,
                         const std::vector<ModelPart>& external);

SEXP make_env_handle(std::unique_ptr<EnvHandle> env);
// The handle keeps `owner` (the R session object holding the model's bytes,
// if any) alive for as long as it lives.
SEXP make_session_handle(Session session, SEXP owner);

// The live object behind a handle; a tessaly::Error for anything else. A
// session of a parent process is made again first in a forked child.
std::shared_ptr<RuntimeEnv> env_from(SEXP handle);
Session session_from(SEXP handle);
// The same for a live session handle, and null for anything else (a closed
// handle, one restored from a file, another R object).
Session live_session(SEXP handle);

// Lets go of the handle's reference to its session: the runtime's session
// is freed now, or when the last call using it returns. Closing a closed
// handle does nothing. A forked child never makes its parent's session
// again just to close it.
void close_session(SEXP handle);

// Ends the session's profiling and gives the path of the trace the runtime
// wrote, as a string; NULL when the session was not profiling.
SEXP end_profiling(SEXP handle);

// A model's input or output type, or a value's, as tessaly writes it:
// "float", "sequence<map<string, float>>", ...
std::string type_text(const Ort::ConstTypeInfo& info);

// A new handle on the session behind `handle`, keeping `owner` alive: the
// session lives while any of its handles does, and closing one lets go of
// that one's reference only. A process keeps its open sessions this way for
// the copies of a session that reach it.
SEXP share_session(SEXP handle, SEXP owner);

// "c(2, 3)": dims as R writes them.
std::string r_dims(const std::vector<int64_t>& dims);

}  // namespace tessaly

#endif
