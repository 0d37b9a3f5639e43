// configure's link test: compiles and links only against a usable ONNX
// Runtime, and prints the runtime's version when run.
#include <onnxruntime_c_api.h>

#include <cstdio>

int main() {
  const OrtApiBase* base = OrtGetApiBase();
  std::printf("%s\n", base->GetVersionString());
  return base->GetApi(ORT_API_VERSION) == nullptr;
}
