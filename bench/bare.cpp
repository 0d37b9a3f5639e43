// The baseline: ONNX Runtime's C++ API with nothing in between. Each call
// converts the input from doubles to float, runs the model and copies the
// output back to doubles, as a C++ caller holding doubles would: the input
// into a fresh buffer from the runtime's default allocator, the output into
// a buffer kept from call to call.
//
//   bare MODEL ITERATIONS THREADS D1 D2 ...
//
// prints the median seconds per call, with THREADS intra-op threads.
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bare MODEL ITERATIONS THREADS D1 D2 ...\n");
    return 2;
  }
  const int iterations = std::atoi(argv[2]);
  const int threads = std::atoi(argv[3]);
  std::vector<int64_t> dims;
  size_t n = 1;
  for (int i = 4; i < argc; ++i) {
    dims.push_back(std::atoll(argv[i]));
    n *= static_cast<size_t>(dims.back());
  }
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bare");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  options.SetInterOpNumThreads(1);
  Ort::Session session(env, argv[1], options);
  Ort::AllocatorWithDefaultOptions allocator;
  auto in_name = session.GetInputNameAllocated(0, allocator);
  auto out_name = session.GetOutputNameAllocated(0, allocator);
  const char* ins[] = {in_name.get()};
  const char* outs[] = {out_name.get()};

  std::vector<double> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<double>(i % 97) / 7;
  std::vector<double> result;
  std::vector<double> seconds;
  for (int it = 0; it < iterations + iterations / 10 + 1; ++it) {
    auto start = std::chrono::steady_clock::now();
    Ort::Value input = Ort::Value::CreateTensor(
        allocator, dims.data(), dims.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    float* to = input.GetTensorMutableData<float>();
    for (size_t i = 0; i < n; ++i) to[i] = static_cast<float>(data[i]);
    auto output = session.Run(Ort::RunOptions{nullptr}, ins, &input, 1, outs, 1);
    auto info = output[0].GetTensorTypeAndShapeInfo();
    const size_t m = info.GetElementCount();
    const float* from = output[0].GetTensorData<float>();
    result.assign(from, from + m);
    auto end = std::chrono::steady_clock::now();
    if (it > iterations / 10) {  // the first tenth warms up
      seconds.push_back(std::chrono::duration<double>(end - start).count());
    }
  }
  std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2,
                   seconds.end());
  std::printf("%.9g\n", seconds[seconds.size() / 2]);
  return 0;
}
