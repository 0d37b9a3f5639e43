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

#include <memory>
#include <string>
#include <vector>

namespace tessaly {

// Makes the runtime's API table available to the C++ wrapper, once.
void ensure_api();

struct EnvHandle {
  std::shared_ptr<Ort::Env> env;
};

// A loaded model. The environment is shared so that it outlives every
// session made from it, whatever order R collects the handles in. What the
// model declares is read once here, not on every run.
struct SessionHandle {
  std::shared_ptr<Ort::Env> env;
  Ort::Session session;
  std::string model_path;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<ONNXTensorElementDataType> input_types;
  std::vector<ONNXTensorElementDataType> output_types;
  Ort::MemoryInfo memory_info =
      Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

  SessionHandle(std::shared_ptr<Ort::Env> env_, Ort::Session session_,
                std::string model_path_);
};

SEXP make_env_handle(std::unique_ptr<EnvHandle> env);
SEXP make_session_handle(std::unique_ptr<SessionHandle> session, SEXP env);

// The live object behind a handle; an R error for anything else.
EnvHandle& env_from(SEXP handle);
SessionHandle& session_from(SEXP handle);

const char* element_type_name(ONNXTensorElementDataType type);

}  // namespace tessaly

#endif
