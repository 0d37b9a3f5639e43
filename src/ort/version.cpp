// ONNX Runtime back-end: the runtime's version.
#include "../ort_operations.h"
#include "api.h"

std::string ort_version() { return OrtGetApiBase()->GetVersionString(); }
