// A tensor's dims: the view the conversions walk, room for them, and how
// messages write them.
#ifndef TESSALY_ORT_DIMS_H
#define TESSALY_ORT_DIMS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaly {

// A tensor's dims as the walk reads them: a vector's, or an array's that
// lives on the stack.
class Dims {
 public:
  Dims(const int64_t* data, size_t size) : data_(data), size_(size) {}
  Dims(const std::vector<int64_t>& dims)  // NOLINT: a vector is a view
      : data_(dims.data()), size_(dims.size()) {}
  const int64_t* data() const { return data_; }
  size_t size() const { return size_; }
  const int64_t* begin() const { return data_; }
  const int64_t* end() const { return data_ + size_; }
  int64_t operator[](size_t i) const { return data_[i]; }
  int64_t count() const {
    int64_t n = 1;
    for (int64_t d : *this) n *= d;
    return n;
  }

 private:
  const int64_t* data_;
  size_t size_;
};

// Room for `n` numbers: on the stack up to a rank every model in practice
// stays within, so that a small tensor's walk costs no allocation, and from
// the heap beyond it.
class DimBuffer {
 public:
  explicit DimBuffer(size_t n)
      : heap_(n > kInline ? n : 0),
        data_(n > kInline ? heap_.data() : stack_) {}
  DimBuffer(const DimBuffer&) = delete;
  DimBuffer& operator=(const DimBuffer&) = delete;
  int64_t& operator[](size_t i) { return data_[i]; }
  int64_t* data() { return data_; }

 private:
  static constexpr size_t kInline = 12;
  int64_t stack_[kInline];
  std::vector<int64_t> heap_;
  int64_t* data_;
};

// Dims as messages write them, each dim in full: "c(2, 3)" as R code gives
// them (the default), or "[2, 3]" as a model's shapes are written.
std::string dims_text(Dims dims, const char* open = "c(",
                      const char* close = ")");

}  // namespace tessaly

#endif
