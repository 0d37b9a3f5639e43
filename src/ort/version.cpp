// ONNX Runtime back-end: the runtime's version.
#include "backend.h"

std::string ort_version() {
  return OrtGetApiBase()->GetVersionString();
}
