// Runs ONNX backend test cases (a model.onnx beside test_data_set_0/ with
// input_N.pb and output_N.pb) straight through ONNX Runtime's C++ API, with
// no R in between: the reference the package's conformance test compares
// with. It reads the protobuf files itself, feeds every input in one run,
// and compares every output with the expected one as the conformance test
// does.
//
//   ort-run-direct < CASES
//
// reads case folders, one a line, and prints one line per case: the folder,
// a tab, then "passed", "skipped: WHY" or "failed: WHAT". (The cases come on
// standard input because ONNX Runtime 1.29 overflows its stack making its
// environment in a process whose command line is longer than about 32 KB.)
// A case is skipped, for the same reasons as in the conformance test, when
// an input is not a tensor of a type tessaly feeds, or an output is neither
// such a tensor nor a sequence of them.
#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Type = ONNXTensorElementDataType;

// ---------------------------------------------------------------------------
// Protobuf: just enough of the wire format for TensorProto and SequenceProto.

struct Field {
  uint32_t number;
  int wire;
  uint64_t varint;         // wire 0
  std::string_view bytes;  // wire 1, 2 and 5: the field's bytes
};

uint64_t read_varint(std::string_view data, size_t& pos) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= data.size()) throw std::runtime_error("truncated varint");
    const uint8_t b = static_cast<uint8_t>(data[pos++]);
    value |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return value;
  }
  throw std::runtime_error("varint longer than 10 bytes");
}

std::vector<Field> read_fields(std::string_view data) {
  std::vector<Field> fields;
  size_t pos = 0;
  while (pos < data.size()) {
    const uint64_t key = read_varint(data, pos);
    Field f{static_cast<uint32_t>(key >> 3), static_cast<int>(key & 7), 0, {}};
    size_t len = 0;
    switch (f.wire) {
      case 0: f.varint = read_varint(data, pos); break;
      case 1: len = 8; break;
      case 2: len = read_varint(data, pos); break;
      case 5: len = 4; break;
      default: throw std::runtime_error("unsupported wire type");
    }
    if (f.wire != 0) {
      if (len > data.size() - pos) throw std::runtime_error("truncated field");
      f.bytes = data.substr(pos, len);
      pos += len;
    }
    fields.push_back(f);
  }
  return fields;
}

// A repeated varint field, packed or not.
std::vector<uint64_t> varints(const std::vector<Field>& fields,
                              uint32_t number) {
  std::vector<uint64_t> out;
  for (const Field& f : fields) {
    if (f.number != number) continue;
    if (f.wire == 0) {
      out.push_back(f.varint);
    } else {
      for (size_t pos = 0; pos < f.bytes.size();) {
        out.push_back(read_varint(f.bytes, pos));
      }
    }
  }
  return out;
}

// A repeated fixed-size field, packed or not: its bytes end to end.
std::string fixed(const std::vector<Field>& fields, uint32_t number) {
  std::string out;
  for (const Field& f : fields) {
    if (f.number == number) out.append(f.bytes);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Tensors: element bytes laid out as the runtime holds them (row-major,
// little-endian), or texts.

struct Tensor {
  Type type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;
  std::string bytes;
  std::vector<std::string> strings;
};

size_t element_size(Type type) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return 1;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return 2;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return 4;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return 8;
    default: return 0;  // string, or a type tessaly does not move
  }
}

bool is_float(Type type) {
  return type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
         type == ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE ||
         type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 ||
         type == ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16;
}

bool is_signed(Type type) {
  return type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 ||
         type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16 ||
         type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 ||
         type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
}

// The element types tessaly feeds and returns.
bool moved(Type type) {
  return element_size(type) > 0 || type == ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING;
}

int64_t element_count(const std::vector<int64_t>& dims) {
  int64_t n = 1;
  for (int64_t d : dims) n *= d;
  return n;
}

// The low `size` bytes of v, little-endian.
void append_le(std::string& out, uint64_t v, size_t size) {
  for (size_t i = 0; i < size; ++i)
    out.push_back(static_cast<char>(v >> (8 * i)));
}

// A TensorProto of the element type `declared`. Test data written before
// numpy knew bfloat16 holds bfloat16 values as their bits, typed uint16.
Tensor read_tensor(std::string_view data, Type declared) {
  const std::vector<Field> fields = read_fields(data);
  Tensor t;
  bool raw = false;
  for (const Field& f : fields) {
    if (f.number == 2) t.type = static_cast<Type>(f.varint);
    if (f.number == 9) {
      t.bytes = std::string(f.bytes);
      raw = true;
    }
    if (f.number == 14 && f.varint == 1) {
      throw std::runtime_error("tensors with external data are not read");
    }
  }
  for (uint64_t d : varints(fields, 1))
    t.dims.push_back(static_cast<int64_t>(d));
  if (t.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16 &&
      declared == ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16) {
    t.type = declared;
  }
  const size_t size = element_size(t.type);
  const int64_t n = element_count(t.dims);
  if (t.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING) {
    for (const Field& f : fields) {
      if (f.number == 6) t.strings.emplace_back(f.bytes);
    }
    if (static_cast<int64_t>(t.strings.size()) != n) {
      throw std::runtime_error("string tensor holds the wrong count of texts");
    }
    return t;
  }
  if (size == 0) {
    throw std::runtime_error("tensors of ONNX element type " +
                             std::to_string(t.type) + " are not read");
  }
  if (!raw) {
    switch (t.type) {
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
        t.bytes = fixed(fields, 4);
        break;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
        t.bytes = fixed(fields, 10);
        break;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
        for (uint64_t v : varints(fields, 7)) append_le(t.bytes, v, 8);
        break;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
        for (uint64_t v : varints(fields, 11)) append_le(t.bytes, v, size);
        break;
      default:  // int32_data carries the narrower types and 16-bit floats' bits
        for (uint64_t v : varints(fields, 5)) append_le(t.bytes, v, size);
    }
  }
  if (static_cast<int64_t>(t.bytes.size()) != n * static_cast<int64_t>(size)) {
    throw std::runtime_error("tensor data does not match its dims");
  }
  return t;
}

// A SequenceProto of tensors: elem_type (2) is 1, tensor_values (3).
std::vector<Tensor> read_sequence(std::string_view data, Type declared) {
  std::vector<Tensor> out;
  uint64_t elem_type = 0;
  for (const Field& f : read_fields(data)) {
    if (f.number == 2) elem_type = f.varint;
    if (f.number == 3) out.push_back(read_tensor(f.bytes, declared));
    if (f.number >= 4 && f.number <= 7) {
      throw std::runtime_error("only sequences of tensors are read");
    }
  }
  if (elem_type != 1)
    throw std::runtime_error("only sequences of tensors are read");
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------
// Element values, for comparing: floats as doubles, integers as their 64-bit
// two's complement (sign-extended for the signed types), bool as 0 or 1.

double float_at(Type type, const char* p) {
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: {
      uint16_t bits;
      std::memcpy(&bits, p, 2);
      return Ort::Float16_t::FromBits(bits).ToFloat();
    }
    default: {
      uint16_t bits;
      std::memcpy(&bits, p, 2);
      return Ort::BFloat16_t::FromBits(bits).ToFloat();
    }
  }
}

uint64_t integer_at(Type type, const char* p) {
  const size_t size = element_size(type);
  uint64_t v = 0;
  std::memcpy(&v, p, size);  // little-endian
  if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL) return v != 0;
  if (is_signed(type) && size < 8 && (v >> (8 * size - 1)) & 1) {
    v |= ~uint64_t{0} << (8 * size);
  }
  return v;
}

std::string shape_text(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    text += (i ? ", " : "") + std::to_string(dims[i]);
  }
  return text + "]";
}

// "" when `got` matches `want`, else what differs: the same element type and
// shape; floats within 1e-7 + 1e-3 * |expected|, NaN where NaN is expected
// and the same infinities; everything else equal.
std::string compare_tensor(const Ort::Value& got, const Tensor& want) {
  if (!got.IsTensor()) return "not a tensor";
  const Ort::TensorTypeAndShapeInfo info = got.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != want.type) return "element type differs";
  const std::vector<int64_t> shape = info.GetShape();
  if (shape != want.dims) {
    return "shape " + shape_text(shape) + " where " + shape_text(want.dims) +
           " is expected";
  }
  const int64_t n = element_count(shape);
  if (want.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING) {
    for (int64_t i = 0; i < n; ++i) {
      if (got.GetStringTensorElement(static_cast<size_t>(i)) !=
          want.strings[i]) {
        return "text " + std::to_string(i + 1) + " differs";
      }
    }
    return "";
  }
  const size_t size = element_size(want.type);
  const char* g = static_cast<const char*>(got.GetTensorRawData());
  const char* w = want.bytes.data();
  for (int64_t i = 0; i < n; ++i) {
    bool same;
    if (is_float(want.type)) {
      const double a = float_at(want.type, g + i * size);
      const double e = float_at(want.type, w + i * size);
      if (std::isnan(e) || std::isnan(a)) {
        same = std::isnan(e) && std::isnan(a);
      } else if (std::isinf(e) || std::isinf(a)) {
        same = a == e;
      } else {
        same = std::fabs(a - e) <= 1e-7 + 1e-3 * std::fabs(e);
      }
    } else {
      same = integer_at(want.type, g + i * size) ==
             integer_at(want.type, w + i * size);
    }
    if (!same) return "value " + std::to_string(i + 1) + " differs";
  }
  return "";
}

// ---------------------------------------------------------------------------
// Kinds: why a case cannot run through tessaly, "" when it can.

const char* kind_name(ONNXType kind) {
  switch (kind) {
    case ONNX_TYPE_SEQUENCE: return "sequence";
    case ONNX_TYPE_MAP: return "map";
    case ONNX_TYPE_OPTIONAL: return "optional";
    case ONNX_TYPE_SPARSETENSOR: return "sparse tensor";
    default: return "unknown";
  }
}

std::string input_kind(const Ort::TypeInfo& info) {
  if (info.GetONNXType() != ONNX_TYPE_TENSOR) {
    return std::string(kind_name(info.GetONNXType())) + " input";
  }
  if (!moved(info.GetTensorTypeAndShapeInfo().GetElementType())) {
    return "input of another element type";
  }
  return "";
}

std::string output_kind(const Ort::TypeInfo& info) {
  const ONNXType kind = info.GetONNXType();
  if (kind == ONNX_TYPE_TENSOR) {
    return moved(info.GetTensorTypeAndShapeInfo().GetElementType())
               ? ""
               : "output of another element type";
  }
  if (kind == ONNX_TYPE_SEQUENCE) {
    const Ort::TypeInfo element =
        info.GetSequenceTypeInfo().GetSequenceElementType();
    if (element.GetONNXType() == ONNX_TYPE_TENSOR &&
        moved(element.GetTensorTypeAndShapeInfo().GetElementType())) {
      return "";
    }
    return "sequence output of other values";
  }
  // Maps come back to R, but the test data holds none to read.
  return std::string(kind_name(kind)) + " output";
}

// ---------------------------------------------------------------------------

Ort::Value make_input(const Tensor& t) {
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::Value v =
      Ort::Value::CreateTensor(allocator, t.dims.data(), t.dims.size(), t.type);
  if (t.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING) {
    std::vector<const char*> texts;
    for (const std::string& s : t.strings) texts.push_back(s.c_str());
    v.FillStringTensor(texts.data(), texts.size());
  } else if (!t.bytes.empty()) {
    std::memcpy(v.GetTensorMutableRawData(), t.bytes.data(), t.bytes.size());
  }
  return v;
}

std::string run_case(Ort::Env& env, const std::filesystem::path& dir) {
  Ort::SessionOptions options;
  options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
  options.SetExecutionMode(ORT_SEQUENTIAL);
  std::unique_ptr<Ort::Session> session;
  try {
    session = std::make_unique<Ort::Session>(env, (dir / "model.onnx").c_str(),
                                             options);
  } catch (const Ort::Exception& e) {
    return std::string("failed: load: ") + e.what();
  }
  const size_t n_in = session->GetInputCount();
  const size_t n_out = session->GetOutputCount();
  std::vector<Ort::TypeInfo> out_types;
  for (size_t i = 0; i < n_in; ++i) {
    const std::string why = input_kind(session->GetInputTypeInfo(i));
    if (!why.empty()) return "skipped: " + why;
  }
  for (size_t i = 0; i < n_out; ++i) {
    out_types.push_back(session->GetOutputTypeInfo(i));
    const std::string why = output_kind(out_types.back());
    if (!why.empty()) return "skipped: " + why;
  }
  const std::filesystem::path set = dir / "test_data_set_0";
  auto pb = [&](const char* io, size_t i) {
    return set / (std::string(io) + "_" + std::to_string(i) + ".pb");
  };
  if (std::filesystem::exists(pb("input", n_in)) ||
      std::filesystem::exists(pb("output", n_out))) {
    return "failed: more data files than the model has inputs or outputs";
  }

  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<Ort::AllocatedStringPtr> names;
  std::vector<const char*> in_names, out_names;
  std::vector<Ort::Value> inputs;
  for (size_t i = 0; i < n_in; ++i) {
    names.push_back(session->GetInputNameAllocated(i, allocator));
    in_names.push_back(names.back().get());
    const Type declared = session->GetInputTypeInfo(i)
                              .GetTensorTypeAndShapeInfo()
                              .GetElementType();
    inputs.push_back(
        make_input(read_tensor(read_file(pb("input", i)), declared)));
  }
  for (size_t i = 0; i < n_out; ++i) {
    names.push_back(session->GetOutputNameAllocated(i, allocator));
    out_names.push_back(names.back().get());
  }
  std::vector<Ort::Value> results;
  try {
    results = session->Run(Ort::RunOptions{nullptr}, in_names.data(),
                           inputs.data(), n_in, out_names.data(), n_out);
  } catch (const Ort::Exception& e) {
    return std::string("failed: run: ") + e.what();
  }
  for (size_t i = 0; i < n_out; ++i) {
    const std::string data = read_file(pb("output", i));
    const std::string where = "output " + std::to_string(i + 1) + ": ";
    if (out_types[i].GetONNXType() == ONNX_TYPE_SEQUENCE) {
      const std::vector<Tensor> want =
          read_sequence(data, out_types[i]
                                  .GetSequenceTypeInfo()
                                  .GetSequenceElementType()
                                  .GetTensorTypeAndShapeInfo()
                                  .GetElementType());
      if (results[i].GetTypeInfo().GetONNXType() != ONNX_TYPE_SEQUENCE) {
        return "failed: " + where + "not a sequence";
      }
      if (results[i].GetCount() != want.size()) {
        return "failed: " + where + "sequence of " +
               std::to_string(results[i].GetCount()) + " where " +
               std::to_string(want.size()) + " are expected";
      }
      for (size_t k = 0; k < want.size(); ++k) {
        const std::string diff = compare_tensor(
            results[i].GetValue(static_cast<int>(k), allocator), want[k]);
        if (!diff.empty()) {
          return "failed: " + where + "element " + std::to_string(k + 1) +
                 ": " + diff;
        }
      }
    } else {
      const std::string diff = compare_tensor(
          results[i],
          read_tensor(
              data, out_types[i].GetTensorTypeAndShapeInfo().GetElementType()));
      if (!diff.empty()) return "failed: " + where + diff;
    }
  }
  return "passed";
}

}  // namespace

int main() {
  Ort::Env env(ORT_LOGGING_LEVEL_FATAL, "direct");
  for (std::string dir; std::getline(std::cin, dir);) {
    if (dir.empty()) continue;
    std::string status;
    try {
      status = run_case(env, dir);
    } catch (const std::exception& e) {
      status = std::string("failed: ") + e.what();
    }
    for (char& c : status) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    std::cout << dir << '\t' << status << std::endl;
  }
  return 0;
}
