// Converters from R's doubles to a tensor element type. Each returns false
// for a value the type cannot hold, which is then reported, never cast.
#ifndef TESSALY_ORT_CONVERT_H
#define TESSALY_ORT_CONVERT_H

#include <cfloat>
#include <cmath>
#include <limits>

namespace tessaly {

template <typename T>
struct ToInteger {
  bool operator()(double v, T& out) const {
    constexpr double lowest = static_cast<double>(std::numeric_limits<T>::min());
    // max() + 1 is a power of two, exact in a double even for 64 bits.
    constexpr double above = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
    if (!(v >= lowest && v < above) || v != std::trunc(v)) return false;
    out = static_cast<T>(v);
    return true;
  }
};

struct ToBool {
  bool operator()(double v, bool& out) const {
    out = v != 0.0;
    return v == 0.0 || v == 1.0;
  }
};

struct ToFloat {
  bool operator()(double v, float& out) const {
    // Out of float's range the cast itself would be undefined.
    if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return false;
    out = static_cast<float>(v);
    return true;
  }
};

struct ToDouble {
  bool operator()(double v, double& out) const {
    out = v;
    return true;
  }
};

}  // namespace tessaly

#endif
