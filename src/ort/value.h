// Values kept in the runtime's memory: what R holds as an ort_value (see
// value.cpp for the R object and the requests that make and read one).
#ifndef TESSALY_ORT_VALUE_H
#define TESSALY_ORT_VALUE_H

#include "handles.h"

#include <memory>
#include <string>
#include <vector>

namespace tessaly {

// An OrtValue R holds. It never changes once made: it is a fresh output of
// a run or a tensor made from R data, and the runtime only reads its inputs.
// What it is (kind, element type, dims) is read once, as it is made.
struct ValueHandle {
  Ort::Value value;
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;  // a tensor's
  std::string type;           // "float", "sequence<float>", ...
  std::string name;           // the output it came from, or "x"
  int threads;                // for converting it to R
  int64_t bytes = 0;          // what its contents take, about
  // fork_generation() when it was made: in a forked child the value is the
  // parent's copy, which this process neither uses nor frees.
  unsigned generation;

  ValueHandle(Ort::Value value, std::string name, int threads);
  ~ValueHandle();
  ValueHandle(const ValueHandle&) = delete;
  ValueHandle& operator=(const ValueHandle&) = delete;
};

using Value = std::shared_ptr<ValueHandle>;

// Whether `x` is an ort_value (one restored from a file or from another
// process included).
bool is_value(SEXP x);

// The value `x` stands for, to feed input `io`: its kind, element type and
// shape must be the input's, and it must be this process's. `where` names
// it in messages ("x[[\"state\"]]").
Value value_for_input(SEXP x, const IoInfo& io, const std::string& where);

// An ort_value for `value`, a run's output `name` (not empty: the caller
// turns an empty optional output into NULL). Adds its bytes to `bytes`.
SEXP value_object(Ort::Value value, const std::string& name, int threads,
                  double& bytes);

// The answers to the requests about values (request.h), each checked to be
// of its kind's form: a new value, a value's contents as R data, whether it
// is this process's, and what values take.
SEXP make_value(SEXP request);
SEXP value_as_r(SEXP request);
SEXP value_usable(SEXP request);
SEXP value_memory();

// Run() takes its inputs as an array of Ort::Value, each of which frees
// what it holds. A value R holds goes into that array as an Ort::Value over
// its OrtValue, which is let go of (not freed) when the run is over, however
// it ends; the value is kept alive until then. Declare it after the array,
// so that it is destroyed first.
class FedValues {
 public:
  explicit FedValues(std::vector<Ort::Value>& inputs) : inputs_(inputs) {}
  ~FedValues() {
    for (size_t i : at_) {
      if (i < inputs_.size()) inputs_[i].release();
    }
  }
  FedValues(const FedValues&) = delete;
  FedValues& operator=(const FedValues&) = delete;

  void feed(Value value) {
    held_.push_back(value);
    at_.push_back(inputs_.size());
    inputs_.emplace_back(static_cast<OrtValue*>(value->value));
  }

 private:
  std::vector<Ort::Value>& inputs_;
  std::vector<size_t> at_;
  std::vector<Value> held_;
};

}  // namespace tessaly

#endif
