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
#include "platform.h"

#include <memory>
#include <string>
#include <vector>

namespace tessaly {

// Makes the runtime's API table available to the C++ wrapper, once.
void ensure_api();

struct EnvHandle {
  std::shared_ptr<Ort::Env> env;
  long long pid = platform::process_id();  // the process that made it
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

// A loaded model. The environment is shared so that it outlives every
// session made from it, whatever order R collects the handles in. What the
// model declares is read once here, not on every run.
struct SessionHandle {
  std::shared_ptr<Ort::Env> env;
  Ort::Session session;
  std::string label;  // the model's path, or a note that it came as bytes
  int log_level;
  long long pid;  // the process that made it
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
  // What the session was made from, kept to make it again in a forked
  // child: the path, or the model's bytes (an R raw vector that the
  // handle keeps alive), and the options.
  std::string model_path;
  SEXP bytes = R_NilValue;
  Ort::SessionOptions options;
  // fork_generation() when the runtime session was made.
  unsigned generation = fork_generation();

  SessionHandle(std::shared_ptr<Ort::Env> env_, Ort::Session session_,
                std::string label_, int log_level_);
};

// A runtime session for a model's path, or for its bytes when `bytes` is a
// raw vector.
Ort::Session open_model(const Ort::Env& env, const std::string& path,
                        SEXP bytes, const Ort::SessionOptions& options);

SEXP make_env_handle(std::unique_ptr<EnvHandle> env);
// The handle keeps `keep` (the environment's handle and the model's bytes)
// alive for as long as the session.
SEXP make_session_handle(std::unique_ptr<SessionHandle> session, SEXP keep);

// The live object behind a handle; an R error for anything else.
EnvHandle& env_from(SEXP handle);
SessionHandle& session_from(SEXP handle);

// Frees a session now; its handle is then no longer valid.
void close_session(SEXP handle);

// "c(2, 3)": dims as R writes them.
std::string r_dims(const std::vector<int64_t>& dims);

}  // namespace tessaly

#endif
