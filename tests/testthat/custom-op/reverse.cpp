// A library of one custom operator for ONNX Runtime: Reverse, in the domain
// tessaly.example, reverses each string of a string tensor (byte by byte:
// the tests give it ASCII). The runtime loads the library and calls
// RegisterCustomOps(); the library reaches the runtime only through the API
// table it is handed, so it links against nothing.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT
#include <onnxruntime_lite_custom_op.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

static void reverse(const Ort::Custom::Tensor<std::string>& x,
                    Ort::Custom::Tensor<std::string>& y) {
  std::vector<std::string> out = x.Data();
  for (std::string& s : out) std::reverse(s.begin(), s.end());
  y.SetStringOutput(out, x.Shape());
}

extern "C" OrtStatus* ORT_API_CALL RegisterCustomOps(OrtSessionOptions* options,
                                                     const OrtApiBase* api) {
  Ort::InitApi(api->GetApi(ORT_API_VERSION));
  try {
    static const std::unique_ptr<Ort::Custom::OrtLiteCustomOp> op(
        Ort::Custom::CreateLiteCustomOp("Reverse", "CPUExecutionProvider",
                                        reverse));
    // One domain for every session the library serves.
    static Ort::CustomOpDomain domain("tessaly.example");
    static std::once_flag once;
    std::call_once(once, [] { domain.Add(op.get()); });
    Ort::UnownedSessionOptions(options).Add(domain);
  } catch (const std::exception& e) {
    return Ort::GetApi().CreateStatus(ORT_FAIL, e.what());
  }
  return nullptr;
}
