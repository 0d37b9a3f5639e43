// ONNX Runtime back-end: running a session on R data.
//
// R arrays are column-major and ONNX tensors row-major. The input is
// converted to the model's element type and re-ordered in one pass into a
// tensor the runtime allocates; double data that needs no re-ordering is
// handed to the runtime in R's own memory. The output comes back the same
// way, into a freshly allocated R vector.
#include "backend.h"
#include "convert.h"
#include "reorder.h"

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <sstream>
#include <type_traits>

using tessaly::SessionHandle;
using tessaly::element_type_name;
using tessaly::ToBool;
using tessaly::ToDouble;
using tessaly::ToFloat;
using tessaly::ToInteger;

namespace {

size_t index_of(const std::vector<std::string>& names, const std::string& name,
                const char* what) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  std::string known;
  for (const std::string& n : names) {
    known += (known.empty() ? "\"" : ", \"") + n + "\"";
  }
  Rcpp::stop("The model has no %s named \"%s\". Its %ss are: %s.", what, name,
             what, known.empty() ? std::string("none") : known);
}

std::string describe_shape(const std::vector<int>& shape) {
  std::ostringstream out;
  out << "c(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out << ", ";
    if (shape[i] == NA_INTEGER) out << "NA"; else out << shape[i];
  }
  out << ")";
  return out.str();
}

std::vector<int64_t> checked_dims(const std::vector<int>& shape,
                                  R_xlen_t length) {
  std::vector<int64_t> dims;
  dims.reserve(shape.size());
  int64_t product = 1;
  bool overflow = false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0) {
      Rcpp::stop("`shape` must hold dims of 0 or more, but element %d is %s.",
                 static_cast<int>(i + 1),
                 shape[i] == NA_INTEGER ? std::string("NA")
                                        : std::to_string(shape[i]));
    }
    dims.push_back(shape[i]);
    if (!overflow && __builtin_mul_overflow(product, int64_t{shape[i]},
                                            &product)) {
      overflow = true;
    }
  }
  if (overflow || product != static_cast<int64_t>(length)) {
    Rcpp::stop("length(data) is %s but prod(shape) is %s for shape %s; they "
               "must be equal.",
               std::to_string(static_cast<long long>(length)),
               overflow ? std::string("too large") : std::to_string(product),
               describe_shape(shape));
  }
  return dims;
}

std::string describe_value(double v) {
  if (R_IsNA(v)) return "NA";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", v);  // as R prints numbers
  return text;
}

template <typename T, typename Convert>
Ort::Value convert_input(const Rcpp::NumericVector& data,
                         const std::vector<int64_t>& dims,
                         ONNXTensorElementDataType type,
                         const std::string& name, Convert convert) {
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::Value tensor =
      Ort::Value::CreateTensor(allocator, dims.data(), dims.size(), type);
  T* out = tensor.GetTensorMutableData<T>();
  const double* in = data.begin();
  bool ok = true;
  if constexpr (std::is_same_v<T, float>) {
    ok = tessaly::reorder_to_float(in, out, dims);
  } else {
    tessaly::reorder(dims, [&](int64_t col, int64_t row) {
      ok &= convert(in[col], out[row]);
    });
  }
  if (!ok) {
    const R_xlen_t n = data.size();
    for (R_xlen_t i = 0; i < n; ++i) {
      T held;
      if (!convert(in[i], held)) {
        Rcpp::stop("Input \"%s\" has element type %s, which cannot hold "
                   "data[%s] = %s. Nothing is cast silently: %s.",
                   name, element_type_name(type),
                   std::to_string(static_cast<long long>(i + 1)),
                   describe_value(in[i]),
                   type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
                       ? "float takes numbers within about 3.4e38"
                   : type == ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL
                       ? "bool takes 0, 1, FALSE or TRUE"
                       : "integer types take whole numbers within their "
                         "range, not NA or NaN");
      }
    }
  }
  return tensor;
}

bool needs_reorder(const std::vector<int64_t>& dims) {
  int above_one = 0;
  for (int64_t d : dims) above_one += d > 1;
  return above_one > 1;
}

Ort::Value make_input(SessionHandle& s, size_t index,
                      const Rcpp::NumericVector& data,
                      const std::vector<int64_t>& dims) {
  const std::string& name = s.input_names[index];
  const ONNXTensorElementDataType type = s.input_types[index];
  switch (type) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      if (!needs_reorder(dims) && data.size() > 0) {
        // The runtime only reads its inputs, so R's own memory serves.
        return Ort::Value::CreateTensor<double>(
            s.memory_info, const_cast<double*>(data.begin()), data.size(),
            dims.data(), dims.size());
      }
      return convert_input<double>(data, dims, type, name, ToDouble());
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return convert_input<float>(data, dims, type, name, ToFloat());
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return convert_input<int8_t>(data, dims, type, name, ToInteger<int8_t>());
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return convert_input<int16_t>(data, dims, type, name, ToInteger<int16_t>());
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return convert_input<int32_t>(data, dims, type, name, ToInteger<int32_t>());
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return convert_input<int64_t>(data, dims, type, name, ToInteger<int64_t>());
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return convert_input<uint8_t>(data, dims, type, name, ToInteger<uint8_t>());
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
      return convert_input<uint16_t>(data, dims, type, name, ToInteger<uint16_t>());
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
      return convert_input<uint32_t>(data, dims, type, name, ToInteger<uint32_t>());
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
      return convert_input<uint64_t>(data, dims, type, name, ToInteger<uint64_t>());
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return convert_input<bool>(data, dims, type, name, ToBool());
    default:
      Rcpp::stop("Input \"%s\" has element type %s; tessaly feeds inputs of "
                 "type float, double, int8/16/32/64, uint8/16/32/64 or bool.",
                 name, element_type_name(type));
  }
}

template <int RTYPE, typename T>
SEXP output_vector(const Ort::Value& tensor, const std::vector<int64_t>& rev,
                   R_xlen_t n) {
  Rcpp::Vector<RTYPE> out(Rcpp::no_init(n));
  auto* to = out.begin();
  const T* from = tensor.GetTensorData<T>();
  if constexpr (std::is_same_v<T, float>) {
    tessaly::reorder_from_float(from, to, rev);
  } else {
    tessaly::reorder(rev, [&](int64_t t, int64_t r) { to[r] = from[t]; });
  }
  return out;
}

SEXP output_strings(const Ort::Value& tensor, const std::vector<int64_t>& rev,
                    R_xlen_t n) {
  Rcpp::CharacterVector out(n);
  tessaly::reorder(rev, [&](int64_t t, int64_t r) {
    out[r] = tensor.GetStringTensorElement(static_cast<size_t>(t));
  });
  return out;
}

Rcpp::RObject to_r(const Ort::Value& tensor, const std::string& name) {
  if (!tensor.IsTensor()) {
    Rcpp::stop("Output \"%s\" is not a tensor; tessaly returns tensors only.",
               name);
  }
  Ort::TensorTypeAndShapeInfo info = tensor.GetTensorTypeAndShapeInfo();
  const std::vector<int64_t> shape = info.GetShape();
  const R_xlen_t n = static_cast<R_xlen_t>(info.GetElementCount());
  // A row-major tensor is a column-major array with its dims reversed.
  const std::vector<int64_t> rev(shape.rbegin(), shape.rend());

  Rcpp::RObject out;
  switch (info.GetElementType()) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: out = output_vector<REALSXP, float>(tensor, rev, n); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: out = output_vector<REALSXP, double>(tensor, rev, n); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: out = output_vector<REALSXP, int8_t>(tensor, rev, n); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: out = output_vector<REALSXP, int16_t>(tensor, rev, n); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: out = output_vector<REALSXP, int32_t>(tensor, rev, n); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: out = output_vector<REALSXP, int64_t>(tensor, rev, n); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: out = output_vector<REALSXP, uint8_t>(tensor, rev, n); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: out = output_vector<REALSXP, uint16_t>(tensor, rev, n); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: out = output_vector<REALSXP, uint32_t>(tensor, rev, n); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: out = output_vector<REALSXP, uint64_t>(tensor, rev, n); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: out = output_vector<LGLSXP, bool>(tensor, rev, n); break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: out = output_strings(tensor, rev, n); break;
    default:
      Rcpp::stop("Output \"%s\" has element type %s, which tessaly cannot "
                 "return to R.", name, element_type_name(info.GetElementType()));
  }
  if (shape.size() >= 2) {
    Rcpp::IntegerVector dim(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] > std::numeric_limits<int>::max()) {
        Rcpp::stop("Output \"%s\" has a dim of %s, more than an R array can "
                   "hold.", name, std::to_string(shape[i]));
      }
      dim[i] = static_cast<int>(shape[i]);
    }
    out.attr("dim") = dim;
  }
  return out;
}

}  // namespace

Rcpp::RObject ort_run(SEXP session, Rcpp::NumericVector data,
                      std::vector<int> shape, std::string input_name,
                      std::string output_name) {
  SessionHandle& s = tessaly::session_from(session);
  const size_t in = index_of(s.input_names, input_name, "input");
  const size_t out = index_of(s.output_names, output_name, "output");
  const std::vector<int64_t> dims = checked_dims(shape, data.size());

  std::vector<Ort::Value> results;
  try {
    Ort::Value input = make_input(s, in, data, dims);
    const char* input_names[] = {s.input_names[in].c_str()};
    const char* output_names[] = {s.output_names[out].c_str()};
    results = s.session.Run(Ort::RunOptions{nullptr}, input_names, &input, 1,
                            output_names, 1);
  } catch (const Ort::Exception& e) {
    Rcpp::stop("ONNX Runtime could not run the model '%s': %s", s.model_path,
               e.what());
  }
  return to_r(results.at(0), output_name);
}
