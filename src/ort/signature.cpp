// What a model declares for its inputs and outputs, as tessaly reads and
// writes it.
#include "signature.h"

#include "elements.h"

namespace tessaly {

// Builds the text from the outside in, calling itself for what a container holds. A sequence of
// maps from string to float gives "sequence<", then "map<string, ", then "float", and closes as
// "sequence<map<string, float>>".
std::string type_text(const Ort::ConstTypeInfo& info) {
  switch (info.GetONNXType()) {
    case ONNX_TYPE_TENSOR:
      return element_type_name(
          info.GetTensorTypeAndShapeInfo().GetElementType());
    case ONNX_TYPE_SPARSETENSOR:
      return std::string("sparse<") +
             element_type_name(
                 info.GetTensorTypeAndShapeInfo().GetElementType()) +
             ">";
    case ONNX_TYPE_SEQUENCE:
      return "sequence<" +
             type_text(info.GetSequenceTypeInfo()
                           .GetSequenceElementType()
                           .GetConst()) +
             ">";
    case ONNX_TYPE_MAP: {
      Ort::ConstMapTypeInfo map = info.GetMapTypeInfo();
      // A map's key is a plain element type, while its value may be any type, so only the value
      // needs the recursive call.
      return std::string("map<") + element_type_name(map.GetMapKeyType()) +
             ", " + type_text(map.GetMapValueType().GetConst()) + ">";
    }
    case ONNX_TYPE_OPTIONAL:
      return "optional<" +
             type_text(info.GetOptionalTypeInfo()
                           .GetOptionalElementType()
                           .GetConst()) +
             ">";
    default: return "unknown";
  }
}

namespace {

IoInfo io_info(std::string name, const Ort::TypeInfo& info) {
  IoInfo io;
  io.name = std::move(name);
  io.kind = info.GetONNXType();
  io.type = type_text(info.GetConst());
  // Other kinds keep the defaults, so `rank_known` stays false and shape_text() says "any shape"
  // for them.
  if (io.kind == ONNX_TYPE_TENSOR) {
    Ort::ConstTensorTypeAndShapeInfo tensor = info.GetTensorTypeAndShapeInfo();
    io.element = tensor.GetElementType();
    io.dims = tensor.GetShape();
    for (const char* symbol : tensor.GetSymbolicDimensions()) {
      // A null name becomes an empty string, which keeps the later symbols lined up with their
      // dims.
      io.symbols.emplace_back(symbol == nullptr ? "" : symbol);
    }
    // Empty `dims` alone could mean a scalar or an unknown rank; this flag tells them apart.
    io.rank_known = tensor.HasShape();
  }
  return io;
}

}  // namespace

std::vector<IoInfo> io_infos(const Ort::Session& session, bool inputs) {
  Ort::AllocatorWithDefaultOptions allocator;
  const size_t n = inputs ? session.GetInputCount() : session.GetOutputCount();
  std::vector<IoInfo> infos;
  infos.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The runtime's string is freed at the end of each pass, after io_info() has its own copy.
    Ort::AllocatedStringPtr name =
        inputs ? session.GetInputNameAllocated(i, allocator)
               : session.GetOutputNameAllocated(i, allocator);
    infos.push_back(io_info(name.get(), inputs ? session.GetInputTypeInfo(i)
                                               : session.GetOutputTypeInfo(i)));
  }
  return infos;
}

std::vector<std::string> io_names(const std::vector<IoInfo>& infos) {
  std::vector<std::string> out;
  out.reserve(infos.size());
  for (const IoInfo& io : infos) out.push_back(io.name);
  return out;
}

// A known size comes first, then the symbol, then "?". Dims of -1, 3 and -1 with only the first
// one named "batch" give "[batch, 3, ?]"; a scalar gives "[]".
std::string IoInfo::shape_text() const {
  if (!rank_known) return "any shape";
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) text += ", ";
    if (dims[i] >= 0) {
      text += std::to_string(dims[i]);
    } else if (i < symbols.size() && !symbols[i].empty()) {
      text += symbols[i];
    } else {
      text += "?";
    }
  }
  return text + "]";
}

}  // namespace tessaly
