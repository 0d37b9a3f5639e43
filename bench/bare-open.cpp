// Bare ONNX Runtime for bench/opening.R: the time to make a session, and a
// model run with a number of intra-op threads.
//
//   bare-open open MODEL REPS
//     makes the session REPS times, each from the model's path with the
//     default options but one inter-op thread; prints each wall time in
//     seconds, one a line.
//   bare-open run MODEL THREADS SPIN CALLS D1 D2 ...
//     THREADS intra-op threads, spinning allowed when SPIN is 1; after 20
//     warm-up calls, CALLS calls that each convert a double input to float,
//     run, and copy the output back to doubles; prints the wall and the
//     process CPU time (every thread) per call, in seconds.
#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double cpu_now() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double wall_now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "bare-open");
  const std::string mode = argv[1];
  const char* model = argv[2];
  if (mode == "open") {
    const int reps = std::atoi(argv[3]);
    for (int i = 0; i < reps; ++i) {
      Ort::SessionOptions options;
      options.SetInterOpNumThreads(1);
      const double start = wall_now();
      Ort::Session session(env, model, options);
      std::printf("%.6f\n", wall_now() - start);
    }
    return 0;
  }
  if (argc < 8) return 2;
  const int threads = std::atoi(argv[3]);
  const bool spin = std::strcmp(argv[4], "1") == 0;
  const int calls = std::atoi(argv[5]);
  std::vector<int64_t> dims;
  for (int i = 6; i < argc; ++i) dims.push_back(std::atoll(argv[i]));
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(threads);
  options.SetInterOpNumThreads(1);
  options.AddConfigEntry("session.intra_op.allow_spinning", spin ? "1" : "0");
  Ort::Session session(env, model, options);
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::AllocatedStringPtr in = session.GetInputNameAllocated(0, allocator);
  Ort::AllocatedStringPtr out = session.GetOutputNameAllocated(0, allocator);
  const char* in_names[] = {in.get()};
  const char* out_names[] = {out.get()};
  size_t n = 1;
  for (int64_t d : dims) n *= static_cast<size_t>(d);
  std::vector<double> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<double>(i % 97) / 7 - 5;
  std::vector<double> result;
  auto call = [&] {
    Ort::Value input =
        Ort::Value::CreateTensor<float>(allocator, dims.data(), dims.size());
    float* f = input.GetTensorMutableData<float>();
    for (size_t i = 0; i < n; ++i) f[i] = static_cast<float>(data[i]);
    std::vector<Ort::Value> outputs = session.Run(
        Ort::RunOptions{nullptr}, in_names, &input, 1, out_names, 1);
    const size_t m = outputs[0].GetTensorTypeAndShapeInfo().GetElementCount();
    const float* y = outputs[0].GetTensorData<float>();
    result.resize(m);
    for (size_t i = 0; i < m; ++i) result[i] = y[i];
  };
  for (int i = 0; i < 20; ++i) call();
  const double wall = wall_now(), cpu = cpu_now();
  for (int i = 0; i < calls; ++i) call();
  std::printf("%.9f %.9f\n", (wall_now() - wall) / calls,
              (cpu_now() - cpu) / calls);
  return 0;
}
