// The runtime's API table and the handles that stand for its objects in R.
#include "backend.h"

#include <mutex>

namespace tessaly {

void ensure_api() {
  static std::once_flag once;
  static const OrtApi* api = nullptr;
  std::call_once(once, [] {
    api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    if (api != nullptr) Ort::InitApi(api);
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

template <typename T>
void finalize(SEXP handle) {
  std::unique_ptr<T> owned(static_cast<T*>(R_ExternalPtrAddr(handle)));
  R_ClearExternalPtr(handle);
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
    Rcpp::stop("Expected a tessaly %s handle, got an object of type '%s'. "
               "Make one with %s.",
               what, Rf_type2char(TYPEOF(handle)), maker);
  }
  void* address = R_ExternalPtrAddr(handle);
  if (address == nullptr) {
    Rcpp::stop("This tessaly %s handle is no longer valid (handles do not "
               "survive saving and reloading, or a new R session). Make a "
               "new one with %s.",
               what, maker);
  }
  return *static_cast<T*>(address);
}

std::vector<std::string> names_of(const Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  const size_t n = inputs ? session.GetInputCount() : session.GetOutputCount();
  std::vector<std::string> names;
  names.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Ort::AllocatedStringPtr name =
        inputs ? session.GetInputNameAllocated(i, allocator)
               : session.GetOutputNameAllocated(i, allocator);
    names.emplace_back(name.get());
  }
  return names;
}

std::vector<ONNXTensorElementDataType> types_of(const Ort::Session& session,
                                                bool inputs) {
  const size_t n = inputs ? session.GetInputCount() : session.GetOutputCount();
  std::vector<ONNXTensorElementDataType> types;
  types.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Ort::TypeInfo info =
        inputs ? session.GetInputTypeInfo(i) : session.GetOutputTypeInfo(i);
    types.push_back(info.GetONNXType() == ONNX_TYPE_TENSOR
                        ? info.GetTensorTypeAndShapeInfo().GetElementType()
                        : ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED);
  }
  return types;
}

}  // namespace

SessionHandle::SessionHandle(std::shared_ptr<Ort::Env> env_,
                             Ort::Session session_, std::string model_path_)
    : env(std::move(env_)),
      session(std::move(session_)),
      model_path(std::move(model_path_)),
      input_names(names_of(session, true)),
      output_names(names_of(session, false)),
      input_types(types_of(session, true)),
      output_types(types_of(session, false)) {}

SEXP make_env_handle(std::unique_ptr<EnvHandle> env) {
  return make_handle(std::move(env), env_tag(), R_NilValue);
}

SEXP make_session_handle(std::unique_ptr<SessionHandle> session, SEXP env) {
  return make_handle(std::move(session), session_tag(), env);
}

EnvHandle& env_from(SEXP handle) {
  return object_from<EnvHandle>(handle, env_tag(), "environment",
                                "ort_session()");
}

SessionHandle& session_from(SEXP handle) {
  return object_from<SessionHandle>(handle, session_tag(), "session",
                                    "ort_session()");
}

const char* element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED: return "not a tensor";
    default: return "an unsupported type";
  }
}

}  // namespace tessaly
