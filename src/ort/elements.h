// The one table of tensor element types. TESSALY_ELEMENT_TYPES lists every
// type tessaly moves between R and ONNX Runtime; visit_element() turns a
// runtime type code into a call with the matching C++ type, and Element<T>
// says how values of that type are converted in both directions. A new type
// is one row here and, if it needs one, a trait below: input conversion,
// output conversion, type names and signatures all go through this table.
#ifndef TESSALY_ORT_ELEMENTS_H
#define TESSALY_ORT_ELEMENTS_H

#include "convert.h"

#include <onnxruntime_cxx_api.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#define TESSALY_ELEMENT_TYPES(X)           \
  X(FLOAT, float, "float")                 \
  X(DOUBLE, double, "double")              \
  X(INT8, int8_t, "int8")                  \
  X(INT16, int16_t, "int16")               \
  X(INT32, int32_t, "int32")               \
  X(INT64, int64_t, "int64")               \
  X(UINT8, uint8_t, "uint8")               \
  X(UINT16, uint16_t, "uint16")            \
  X(UINT32, uint32_t, "uint32")            \
  X(UINT64, uint64_t, "uint64")            \
  X(BOOL, bool, "bool")                    \
  X(FLOAT16, Ort::Float16_t, "float16")    \
  X(BFLOAT16, Ort::BFloat16_t, "bfloat16") \
  X(STRING, std::string, "string")

namespace tessaly {

template <typename T>
struct Tag {
  using type = T;
};

// f(Tag<T>{}) for the C++ type T of `type`; f(Tag<void>{}) for a type that
// is not in the table.
template <typename F>
decltype(auto) visit_element(ONNXTensorElementDataType type, F&& f) {
  switch (type) {
#define TESSALY_VISIT(code, T, name) \
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_##code: return f(Tag<T>{});
    TESSALY_ELEMENT_TYPES(TESSALY_VISIT)
#undef TESSALY_VISIT
    default: return f(Tag<void>{});
  }
}

inline const char* element_type_name(ONNXTensorElementDataType type) {
  switch (type) {
#define TESSALY_NAME(code, T, name) \
  case ONNX_TENSOR_ELEMENT_DATA_TYPE_##code: return name;
    TESSALY_ELEMENT_TYPES(TESSALY_NAME)
#undef TESSALY_NAME
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED: return "undefined";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64: return "complex64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128: return "complex128";
    default: return "an unsupported element type";
  }
}

// Whether a double holds the 64-bit integer v exactly: every integer up to
// 2^53 in magnitude, and the larger ones that are multiples of a high enough
// power of two. 2^63 and 2^64 are exact doubles, so the range tests are too.
template <typename T>
bool held_exactly(T v) {
  const double d = static_cast<double>(v);
  if constexpr (std::is_signed_v<T>) {
    return d >= -0x1p63 && d < 0x1p63 && static_cast<T>(d) == v;
  } else {
    return d < 0x1p64 && static_cast<T>(d) == v;
  }
}

// How a value of type T comes from R and goes back. from_double() and
// from_int64() return false for a value T cannot hold; nothing is cast
// silently. to_double() is what R receives; exact() says whether that double
// is the value itself.
template <typename T, typename Enable = void>
struct Element;

template <typename T>
struct Element<
    T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr const char* takes =
      "integer types take whole numbers within their range, not NA or NaN";
  static bool from_double(double v, T& out) { return ToInteger<T>()(v, out); }
  static bool from_int64(int64_t v, T& out) {
    if constexpr (std::is_signed_v<T>) {
      if (v < std::numeric_limits<T>::min() ||
          v > std::numeric_limits<T>::max()) {
        return false;
      }
    } else {
      if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max()) {
        return false;
      }
    }
    out = static_cast<T>(v);
    return true;
  }
  static double to_double(T v) { return static_cast<double>(v); }
  static bool exact(T v) {
    if constexpr (sizeof(T) < 8) {
      return true;
    } else {
      return held_exactly(v);
    }
  }
};

template <>
struct Element<bool> {
  static constexpr const char* takes = "bool takes 0, 1, FALSE or TRUE";
  static bool from_double(double v, bool& out) { return ToBool()(v, out); }
  static bool from_int64(int64_t v, bool& out) {
    out = v != 0;
    return v == 0 || v == 1;
  }
};

template <>
struct Element<float> {
  static constexpr const char* takes =
      "float takes numbers within about 3.4e38";
  static bool from_double(double v, float& out) { return ToFloat()(v, out); }
  static bool from_int64(int64_t v, float& out) {
    out = static_cast<float>(v);
    return true;
  }
  static double to_double(float v) { return v; }
  static bool exact(float) { return true; }
};

template <>
struct Element<double> {
  static constexpr const char* takes =
      "double holds whole numbers exactly up to 2^53";
  static bool from_double(double v, double& out) {
    out = v;
    return true;
  }
  static bool from_int64(int64_t v, double& out) {
    out = static_cast<double>(v);
    return held_exactly(v);
  }
  static double to_double(double v) { return v; }
  static bool exact(double) { return true; }
};

// The two 16-bit floats go through float: a value float refuses, or one
// that is finite but rounds to infinity in 16 bits, is refused.
template <typename Half>
struct HalfElement {
  static bool from_double(double v, Half& out) {
    float f;
    if (!ToFloat()(v, f)) return false;
    out = Half(f);
    return !(std::isinf(out.ToFloat()) && !std::isinf(f));
  }
  static bool from_int64(int64_t v, Half& out) {
    return from_double(static_cast<double>(v), out);
  }
  static double to_double(Half v) { return v.ToFloat(); }
  static bool exact(Half) { return true; }
};

template <>
struct Element<Ort::Float16_t> : HalfElement<Ort::Float16_t> {
  static constexpr const char* takes =
      "float16 takes numbers within about 65504";
};

template <>
struct Element<Ort::BFloat16_t> : HalfElement<Ort::BFloat16_t> {
  static constexpr const char* takes =
      "bfloat16 takes numbers within about 3.4e38";
};

}  // namespace tessaly

#endif
