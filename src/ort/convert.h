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
    constexpr double lowest =
        static_cast<double>(std::numeric_limits<T>::min());
    // max() + 1 is a power of two, exact in a double even for 64 bits.
    constexpr double above =
        static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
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

// Doubles of this magnitude and above round to float's infinity: float's
// largest value plus half a unit in its last place.
constexpr double kFloatOverflow = 0x1.ffffffp+127;

// A finite double too large for a float is refused; one that merely rounds
// to float's largest value is taken as that value, as the hardware rounds it.
struct ToFloat {
  bool operator()(double v, float& out) const {
    const double a = std::fabs(v);
    if (!(a > FLT_MAX) || a == HUGE_VAL) {  // NaN and infinities pass
      out = static_cast<float>(v);
      return true;
    }
    out = static_cast<float>(std::copysign(FLT_MAX, v));
    return a < kFloatOverflow;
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
