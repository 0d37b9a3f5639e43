// The baseline: ONNX Runtime's C++ API with nothing in between. Each call
// converts the input from doubles to float, runs the model and copies the
// output back to doubles, as a C++ caller holding doubles would: the input
// into a fresh buffer from the runtime's default allocator, the output into
// a buffer kept from call to call. One intra-op and one inter-op thread.
//
// Built two ways from this file:
//
//   bare MODEL CALLS BLOCKS WARM D1 D2 ...
//     a program: blocks of CALLS calls to warm up for WARM seconds of CPU
//     time (at most 20 blocks), then BLOCKS timed blocks; prints the median
//     over the blocks of the process CPU time per call, in seconds.
//   -DBARE_R, in a shared library with probe.c: .Call(bare_open, MODEL, DIMS)
//     and .Call(bare_calls, SESSION, CALLS), so that runtime.R can time the
//     same loop inside R's process, alternating with the package.
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

namespace {

class Bare {
 public:
  Bare(const char* model, std::vector<int64_t> dims)
      : env_(ORT_LOGGING_LEVEL_ERROR, "bare"), dims_(std::move(dims)) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    session_ = std::make_unique<Ort::Session>(env_, model, options);
    in_name_ = session_->GetInputNameAllocated(0, allocator_);
    out_name_ = session_->GetOutputNameAllocated(0, allocator_);
    size_t n = 1;
    for (int64_t d : dims_) n *= static_cast<size_t>(d);
    data_.resize(n);
    for (size_t i = 0; i < n; ++i) data_[i] = static_cast<double>(i % 97) / 7 - 5;
  }

  void call() {
    const char* ins[] = {in_name_.get()};
    const char* outs[] = {out_name_.get()};
    Ort::Value input = Ort::Value::CreateTensor(
        allocator_, dims_.data(), dims_.size(),
        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    float* to = input.GetTensorMutableData<float>();
    const size_t n = data_.size();
    for (size_t i = 0; i < n; ++i) to[i] = static_cast<float>(data_[i]);
    auto output = session_->Run(Ort::RunOptions{nullptr}, ins, &input, 1, outs, 1);
    const size_t m = output[0].GetTensorTypeAndShapeInfo().GetElementCount();
    const float* from = output[0].GetTensorData<float>();
    result_.assign(from, from + m);
  }

 private:
  Ort::Env env_;
  Ort::AllocatorWithDefaultOptions allocator_;
  std::unique_ptr<Ort::Session> session_;
  Ort::AllocatedStringPtr in_name_{nullptr, Ort::detail::AllocatedFree(nullptr)};
  Ort::AllocatedStringPtr out_name_{nullptr, Ort::detail::AllocatedFree(nullptr)};
  std::vector<int64_t> dims_;
  std::vector<double> data_;
  std::vector<double> result_;
};

}  // namespace

#ifndef BARE_R

static double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: bare MODEL CALLS BLOCKS WARM D1 D2 ...\n");
    return 2;
  }
  const int calls = std::atoi(argv[2]);
  const int blocks = std::atoi(argv[3]);
  const double warm = std::atof(argv[4]);
  std::vector<int64_t> dims;
  for (int i = 5; i < argc; ++i) dims.push_back(std::atoll(argv[i]));
  Bare bare(argv[1], dims);
  const double warm_start = cpu_seconds();
  for (int b = 0; b < 20; ++b) {
    for (int i = 0; i < calls; ++i) bare.call();
    if (cpu_seconds() - warm_start >= warm) break;
  }
  std::vector<double> per_call;
  for (int b = 0; b < blocks; ++b) {
    const double start = cpu_seconds();
    for (int i = 0; i < calls; ++i) bare.call();
    per_call.push_back((cpu_seconds() - start) / calls);
  }
  std::nth_element(per_call.begin(), per_call.begin() + per_call.size() / 2,
                   per_call.end());
  std::printf("%.9g\n", per_call[per_call.size() / 2]);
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

extern "C" SEXP bare_open(SEXP model, SEXP dims) {
  std::vector<int64_t> shape;
  for (R_xlen_t i = 0; i < Rf_xlength(dims); ++i) {
    shape.push_back(static_cast<int64_t>(REAL(dims)[i]));
  }
  std::string message;
  Bare* bare = nullptr;
  try {
    bare = new Bare(CHAR(STRING_ELT(model, 0)), shape);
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
