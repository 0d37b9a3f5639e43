// The baselines: ONNX Runtime's C++ API with nothing in between, one
// intra-op and one inter-op thread. Two ways of calling it:
//
//   converts  what the package must do: each call converts the input from
//             doubles to float into a fresh tensor from the runtime's
//             default allocator, runs the model, and copies the float output
//             back into doubles, into a std::vector<double> kept from call to
//             call, as a C++ caller holding doubles would.
//   float     the floor: a caller who keeps float data. The input tensor is
//             made once, over a float buffer filled once (CreateTensor over
//             existing memory); each call runs the model and leaves the
//             output in the runtime's value, unconverted.
//
// Built two ways from this file:
//
//   bare [--float] MODEL WARMUP CALLS D1 D2 ...
//     a program: WARMUP calls, then CALLS calls timed as one block; prints
//     the process CPU time (user and system, every thread) per timed call,
//     in seconds, and the minor page faults per timed call.
//   -DBARE_R, in a shared library with probe.c:
//     .Call(bare_open, MODEL, DIMS, FLOAT) and .Call(bare_calls, SESSION,
//     CALLS), so that runtime.R can time the same loop inside R's process,
//     alternating with the package.
#include <onnxruntime_cxx_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

class Bare {
 public:
  Bare(const char* model, std::vector<int64_t> dims, bool keeps_float)
      : env_(ORT_LOGGING_LEVEL_ERROR, "bare"),
        dims_(std::move(dims)),
        keeps_float_(keeps_float) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    session_ = std::make_unique<Ort::Session>(env_, model, options);
    in_name_ = session_->GetInputNameAllocated(0, allocator_);
    out_name_ = session_->GetOutputNameAllocated(0, allocator_);
    size_t n = 1;
    for (int64_t d : dims_) n *= static_cast<size_t>(d);
    if (keeps_float_) {
      floats_.resize(n);
      for (size_t i = 0; i < n; ++i) {
        floats_[i] = static_cast<float>(static_cast<double>(i % 97) / 7 - 5);
      }
      const Ort::MemoryInfo cpu =
          Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
      input_ = Ort::Value::CreateTensor<float>(cpu, floats_.data(), n,
                                               dims_.data(), dims_.size());
    } else {
      data_.resize(n);
      for (size_t i = 0; i < n; ++i) {
        data_[i] = static_cast<double>(i % 97) / 7 - 5;
      }
    }
  }

  void call() { keeps_float_ ? call_float() : call_converting(); }

 private:
  void call_converting() {
    const char* ins[] = {in_name_.get()};
    const char* outs[] = {out_name_.get()};
    Ort::Value input =
        Ort::Value::CreateTensor(allocator_, dims_.data(), dims_.size(),
                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    float* to = input.GetTensorMutableData<float>();
    const size_t n = data_.size();
    for (size_t i = 0; i < n; ++i) to[i] = static_cast<float>(data_[i]);
    auto output =
        session_->Run(Ort::RunOptions{nullptr}, ins, &input, 1, outs, 1);
    const size_t m = output[0].GetTensorTypeAndShapeInfo().GetElementCount();
    const float* from = output[0].GetTensorData<float>();
    result_.assign(from, from + m);
  }

  void call_float() {
    const char* ins[] = {in_name_.get()};
    const char* outs[] = {out_name_.get()};
    auto output =
        session_->Run(Ort::RunOptions{nullptr}, ins, &input_, 1, outs, 1);
    if (!output[0].IsTensor()) std::abort();
  }

  Ort::Env env_;
  Ort::AllocatorWithDefaultOptions allocator_;
  std::unique_ptr<Ort::Session> session_;
  Ort::AllocatedStringPtr in_name_{nullptr,
                                   Ort::detail::AllocatedFree(nullptr)};
  Ort::AllocatedStringPtr out_name_{nullptr,
                                    Ort::detail::AllocatedFree(nullptr)};
  std::vector<int64_t> dims_;
  bool keeps_float_;
  std::vector<double> data_;
  std::vector<double> result_;
  std::vector<float> floats_;
  Ort::Value input_{nullptr};
};

}  // namespace

#ifndef BARE_R

#include <sys/resource.h>

static double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

static double minor_faults() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_minflt);
}

int main(int argc, char** argv) {
  int first = 1;
  const bool keeps_float = argc > 1 && std::strcmp(argv[1], "--float") == 0;
  if (keeps_float) ++first;
  if (argc - first < 4) {
    std::fprintf(stderr,
                 "usage: bare [--float] MODEL WARMUP CALLS D1 D2 ...\n");
    return 2;
  }
  const int warmup = std::atoi(argv[first + 1]);
  const int calls = std::atoi(argv[first + 2]);
  std::vector<int64_t> dims;
  for (int i = first + 3; i < argc; ++i) dims.push_back(std::atoll(argv[i]));
  Bare bare(argv[first], dims, keeps_float);
  for (int i = 0; i < warmup; ++i) bare.call();
  const double faults = minor_faults();
  const double start = cpu_seconds();
  for (int i = 0; i < calls; ++i) bare.call();
  const double used = cpu_seconds() - start;
  std::printf("%.9g %.9g\n", used / calls, (minor_faults() - faults) / calls);
  return 0;
}

#else

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <string>

static void bare_free(SEXP ptr) {
  delete static_cast<Bare*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

extern "C" SEXP bare_open(SEXP model, SEXP dims, SEXP keeps_float) {
  std::vector<int64_t> shape;
  for (R_xlen_t i = 0; i < Rf_xlength(dims); ++i) {
    shape.push_back(static_cast<int64_t>(REAL(dims)[i]));
  }
  std::string message;
  Bare* bare = nullptr;
  try {
    bare = new Bare(CHAR(STRING_ELT(model, 0)), shape,
                    Rf_asLogical(keeps_float) == TRUE);
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (bare == nullptr) Rf_error("bare: %s", message.c_str());
  SEXP ptr = PROTECT(R_MakeExternalPtr(bare, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(ptr, bare_free, TRUE);
  UNPROTECT(1);
  return ptr;
}

extern "C" SEXP bare_calls(SEXP ptr, SEXP calls) {
  Bare* bare = static_cast<Bare*>(R_ExternalPtrAddr(ptr));
  const int n = Rf_asInteger(calls);
  std::string message;
  try {
    for (int i = 0; i < n; ++i) bare->call();
  } catch (const std::exception& e) {
    message = e.what();
  }
  if (!message.empty()) Rf_error("bare: %s", message.c_str());
  return R_NilValue;
}

#endif
