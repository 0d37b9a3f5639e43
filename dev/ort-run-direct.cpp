// Runs one ONNX model on one input straight through ONNX Runtime's C++ API,
// with no R in between: the reference the conformance notes compare with.
//
//   ort-run-direct MODEL TYPE DIMS IN.bin OUT.bin
//
// TYPE is float, double, int32 or int64; DIMS is comma-separated (empty for
// a scalar); IN.bin holds the row-major input values in that type. OUT.bin
// receives the first output's values as row-major doubles.
#include <onnxruntime_cxx_api.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

template <typename T>
Ort::Value load(const std::string& path, const std::vector<int64_t>& dims,
                std::vector<char>& bytes) {
  std::ifstream in(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator,
                                                    OrtMemTypeDefault);
  return Ort::Value::CreateTensor<T>(info, reinterpret_cast<T*>(bytes.data()),
                                     bytes.size() / sizeof(T), dims.data(),
                                     dims.size());
}

template <typename T>
void save(const Ort::Value& v, std::ofstream& out) {
  const size_t n = v.GetTensorTypeAndShapeInfo().GetElementCount();
  const T* p = v.GetTensorData<T>();
  for (size_t i = 0; i < n; ++i) {
    double d = static_cast<double>(p[i]);
    out.write(reinterpret_cast<const char*>(&d), sizeof d);
  }
}

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: ort-run-direct MODEL TYPE DIMS IN.bin OUT.bin\n";
    return 2;
  }
  const std::string type = argv[2];
  std::vector<int64_t> dims;
  std::stringstream list(argv[3]);
  for (std::string d; std::getline(list, d, ',');) dims.push_back(std::stoll(d));
  try {
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "direct");
    Ort::SessionOptions options;
    Ort::Session session(env, argv[1], options);
    Ort::AllocatorWithDefaultOptions allocator;
    auto in_name = session.GetInputNameAllocated(0, allocator);
    auto out_name = session.GetOutputNameAllocated(0, allocator);
    std::vector<char> bytes;
    Ort::Value input = type == "float"    ? load<float>(argv[4], dims, bytes)
                       : type == "double" ? load<double>(argv[4], dims, bytes)
                       : type == "int32"  ? load<int32_t>(argv[4], dims, bytes)
                                          : load<int64_t>(argv[4], dims, bytes);
    const char* ins[] = {in_name.get()};
    const char* outs[] = {out_name.get()};
    auto result = session.Run(Ort::RunOptions{nullptr}, ins, &input, 1, outs, 1);
    std::ofstream out(argv[5], std::ios::binary);
    switch (result[0].GetTensorTypeAndShapeInfo().GetElementType()) {
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: save<float>(result[0], out); break;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: save<double>(result[0], out); break;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: save<int32_t>(result[0], out); break;
      case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: save<int64_t>(result[0], out); break;
      default: std::cerr << "unsupported output type\n"; return 3;
    }
  } catch (const Ort::Exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
