// What a model declares for its inputs and outputs, read once as a session
// is made, and how messages write it.
#ifndef TESSALY_ORT_SIGNATURE_H
#define TESSALY_ORT_SIGNATURE_H

#include "api.h"

#include <string>
#include <vector>

namespace tessaly {

// One input or output. A dim of -1 is free (its name, if it has one, is in
// `symbols`); `rank_known` is false when the model gives no shape at all.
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

// The session's inputs (or its outputs), in the model's order.
std::vector<IoInfo> io_infos(const Ort::Session& session, bool inputs);

// Their names, in the same order.
std::vector<std::string> io_names(const std::vector<IoInfo>& infos);

// A model's input or output type, or a value's, as tessaly writes it:
// "float", "sequence<map<string, float>>", ...
std::string type_text(const Ort::ConstTypeInfo& info);

}  // namespace tessaly

#endif
