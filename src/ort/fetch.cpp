// R values from the runtime's outputs: a tensor becomes an array laid out as
// R expects (x[i, j, k] is tensor element [i-1, j-1, k-1]), a sequence a
// list, a map a named vector.
#include "alloc.h"
#include "elements.h"
#include "io.h"
#include "reorder.h"
#include "rvalue.h"

#include <cstring>
#include <limits>
#include <type_traits>

namespace tessaly {

namespace {

std::string position(R_xlen_t r) {
  return std::to_string(static_cast<long long>(r + 1));
}

template <typename T>
SEXP integers64(const T* from, const std::vector<int64_t>& rev, R_xlen_t n,
                const std::string& name) {
  Rcpp::Shield<SEXP> out(alloc_output(REALSXP, n));
  double* to = REAL(out);
  R_xlen_t bad = n;
  reorder(rev, [&](int64_t t, int64_t r) {
    const T v = from[t];
    const bool fits = std::is_signed_v<T>
                          ? static_cast<int64_t>(v) !=
                                std::numeric_limits<int64_t>::min()
                          : static_cast<uint64_t>(v) <=
                                static_cast<uint64_t>(
                                    std::numeric_limits<int64_t>::max());
    if (!fits && r < bad) bad = r;
    const int64_t bits = static_cast<int64_t>(v);
    std::memcpy(to + r, &bits, sizeof bits);
  });
  if (bad < n) {
    int64_t bits;
    std::memcpy(&bits, to + bad, sizeof bits);
    fail(Failure::output,
         "Output \"%s\" holds %s at element %s, which integer64 cannot hold "
         "(it keeps -9223372036854775808 for NA and has no values above "
         "9223372036854775807).",
         name,
         std::is_signed_v<T> ? std::to_string(bits)
                             : std::to_string(static_cast<uint64_t>(bits)),
         position(bad));
  }
  Rcpp::Shield<SEXP> cls(r::string("integer64"));
  r::set_attr(out, R_ClassSymbol, cls);
  return out;
}

// One text as an R string. R's strings hold no NUL byte, so a text with
// one is an error rather than cut short.
SEXP r_text(const std::string& text, const std::string& name, R_xlen_t r) {
  if (text.find('\0') != std::string::npos ||
      text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    fail(Failure::output,
         "Output \"%s\" holds a text at element %s that R cannot hold (a NUL "
         "byte, or more than 2^31 bytes).",
         name, position(r));
  }
  return r::utf8(text);
}

template <typename T>
SEXP tensor_values(const Ort::Value& tensor, const std::vector<int64_t>& rev,
                   R_xlen_t n, const std::string& name, bool integer64,
                   int threads) {
  if constexpr (std::is_same_v<T, std::string>) {
    Rcpp::Shield<SEXP> out(r::alloc(STRSXP, n));
    reorder(rev, [&](int64_t t, int64_t i) {
      SET_STRING_ELT(out, i,
                     r_text(tensor.GetStringTensorElement(static_cast<size_t>(t)),
                            name, i));
    });
    return out;
  } else if constexpr (std::is_same_v<T, bool>) {
    Rcpp::Shield<SEXP> out(alloc_output(LGLSXP, n));
    int* to = LOGICAL(out);
    const bool* from = tensor.GetTensorData<bool>();
    reorder(rev, [&](int64_t t, int64_t r) { to[r] = from[t]; });
    return out;
  } else if constexpr (std::is_same_v<T, float>) {
    Rcpp::Shield<SEXP> out(alloc_output(REALSXP, n));
    reorder_from_float(tensor.GetTensorData<float>(), REAL(out), rev,
                       threads);
    return out;
  } else {
    const T* from = tensor.GetTensorData<T>();
    if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
      if (integer64) return integers64(from, rev, n, name);
    }
    Rcpp::Shield<SEXP> out(alloc_output(REALSXP, n));
    double* to = REAL(out);
    R_xlen_t bad = n;
    int64_t bad_offset = 0;
    reorder(rev, [&](int64_t t, int64_t r) {
      to[r] = Element<T>::to_double(from[t]);
      if (!Element<T>::exact(from[t]) && r < bad) {
        bad = r;
        bad_offset = t;
      }
    });
    if constexpr (std::is_integral_v<T>) {
      if (bad < n) {
        fail(Failure::output,
           "Output \"%s\" holds %s at element %s, which a double cannot hold "
           "exactly. Ask for exact 64-bit integers with ort_run(..., int64 = "
           "\"integer64\") or options(tessaly.int64 = \"integer64\") (needs "
           "the bit64 package).",
           name, std::to_string(from[bad_offset]), position(bad));
      }
    }
    return out;
  }
}

SEXP tensor_to_r(const Ort::Value& tensor, const std::string& name,
                 bool integer64, int threads) {
  Ort::TensorTypeAndShapeInfo info = tensor.GetTensorTypeAndShapeInfo();
  const std::vector<int64_t> shape = info.GetShape();
  const R_xlen_t n = static_cast<R_xlen_t>(info.GetElementCount());
  // A row-major tensor is a column-major array with its dims reversed.
  const std::vector<int64_t> rev(shape.rbegin(), shape.rend());
  const ONNXTensorElementDataType type = info.GetElementType();
  Rcpp::Shield<SEXP> out(visit_element(type, [&](auto tag) -> SEXP {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_void_v<T>) {
      fail(Failure::output,
           "Output \"%s\" has element type %s, which tessaly cannot return "
           "to R.",
           name, element_type_name(type));
    } else {
      return tensor_values<T>(tensor, rev, n, name, integer64, threads);
    }
  }));
  if (shape.size() >= 2) {
    Rcpp::Shield<SEXP> dim(
        r::alloc(INTSXP, static_cast<R_xlen_t>(shape.size())));
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] > std::numeric_limits<int>::max()) {
        fail(Failure::output,
             "Output \"%s\" has a dim of %s, more than an R array can hold.",
             name, std::to_string(shape[i]));
      }
      INTEGER(dim)[i] = static_cast<int>(shape[i]);
    }
    r::set_attr(out, R_DimSymbol, dim);
  }
  return out;
}

// Map keys become names: texts as they are, integers as R prints them.
SEXP key_names(const Ort::Value& keys, const std::string& name) {
  Ort::TensorTypeAndShapeInfo info = keys.GetTensorTypeAndShapeInfo();
  const size_t n = info.GetElementCount();
  Rcpp::Shield<SEXP> names(r::alloc(STRSXP, static_cast<R_xlen_t>(n)));
  const ONNXTensorElementDataType type = info.GetElementType();
  for (size_t i = 0; i < n; ++i) {
    std::string key;
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING) {
      key = keys.GetStringTensorElement(i);
    } else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64) {
      key = std::to_string(keys.GetTensorData<int64_t>()[i]);
    } else {
      fail(Failure::output, "A map's keys have element type %s, which "
           "tessaly cannot return to R.", element_type_name(type));
    }
    SET_STRING_ELT(names, i, r_text(key, name, static_cast<R_xlen_t>(i)));
  }
  return names;
}

}  // namespace

SEXP fetch_output(const Ort::Value& value, const std::string& name,
                  bool integer64, int threads) {
  // An optional output that holds nothing.
  if (!value.HasValue()) return R_NilValue;
  if (value.IsTensor()) return tensor_to_r(value, name, integer64, threads);
  Ort::AllocatorWithDefaultOptions allocator;
  switch (value.GetTypeInfo().GetONNXType()) {
    case ONNX_TYPE_SEQUENCE: {
      const size_t n = value.GetCount();
      Rcpp::Shield<SEXP> out(r::alloc(VECSXP, static_cast<R_xlen_t>(n)));
      for (size_t i = 0; i < n; ++i) {
        Ort::Value element = value.GetValue(static_cast<int>(i), allocator);
        SET_VECTOR_ELT(out, static_cast<R_xlen_t>(i),
                       fetch_output(element,
                                    name + "[[" + std::to_string(i + 1) + "]]",
                                    integer64, threads));
      }
      return out;
    }
    case ONNX_TYPE_MAP: {
      Ort::Value keys = value.GetValue(0, allocator);
      Ort::Value values = value.GetValue(1, allocator);
      Rcpp::Shield<SEXP> out(tensor_to_r(values, name, integer64, threads));
      Rcpp::Shield<SEXP> names(key_names(keys, name));
      r::set_attr(out, R_DimSymbol, R_NilValue);
      r::set_attr(out, R_NamesSymbol, names);
      return out;
    }
    default:
      fail(Failure::output,
           "Output \"%s\" is neither a tensor, a sequence nor a map; tessaly "
           "cannot return it to R.",
           name);
  }
}

}  // namespace tessaly
