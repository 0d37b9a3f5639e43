// The objects that R holds handles to: the runtime's environment and the
// sessions made from it. A handle is an external pointer whose address is a
// heap-held std::shared_ptr to its object; every routine that uses the
// object holds a copy for the whole call.
#ifndef TESSALY_ORT_HANDLES_H
#define TESSALY_ORT_HANDLES_H

#include "api.h"
#include "model_file.h"
#include "platform.h"
#include "r_api.h"
#include "signature.h"

#include <Rcpp.h>

#include <memory>
#include <string>
#include <vector>

namespace tessaly {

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
  // The model's bytes, for a session made from them (R_NilValue for one
  // opened from its file): a forked child makes the session again from
  // these.
  r::Kept bytes;
  // fork_generation() when the runtime session was made.
  unsigned generation = fork_generation();

  SessionHandle(std::shared_ptr<RuntimeEnv> env_, Ort::Session session_,
                std::string label_);
  ~SessionHandle();
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
};

using Session = std::shared_ptr<SessionHandle>;

SEXP make_env_handle(std::unique_ptr<EnvHandle> env);
// The handle keeps `owner` (the R session object) alive for as long as it
// lives.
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

// A new handle on the session behind `handle`, keeping `owner` alive: the
// session lives while any of its handles does, and closing one lets go of
// that one's reference only. A process keeps its open sessions this way for
// the copies of a session that reach it.
SEXP share_session(SEXP handle, SEXP owner);

// Ends the session's profiling and gives the path of the trace the runtime
// wrote, as a string; NULL when the session was not profiling.
SEXP end_profiling(SEXP handle);

}  // namespace tessaly

#endif
