// Dims as messages write them.
#include "dims.h"

namespace tessaly {

std::string dims_text(Dims dims, const char* open, const char* close) {
  std::string text = open;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + close;
}

}  // namespace tessaly
