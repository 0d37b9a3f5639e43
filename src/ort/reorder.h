// Visiting every element of an array once, pairing its offset in R's
// column-major layout with its offset in the row-major layout that ONNX
// tensors use.
#ifndef TESSALY_ORT_REORDER_H
#define TESSALY_ORT_REORDER_H

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tessaly {

// Calls visit(column_major_offset, row_major_offset) once for every element
// of an array with dims `dims`. The walk reads the column-major side in
// order along the first dim and the row-major side in order along the last
// one, in square tiles so that both stay in cache. Going the other way (a
// row-major tensor into an R array) is the same walk over the reversed dims.
template <typename Visit>
void reorder(const std::vector<int64_t>& dims, Visit visit) {
  std::vector<int64_t> d;
  for (int64_t n : dims) {
    if (n == 0) return;
    if (n != 1) d.push_back(n);  // dims of 1 do not change the order
  }
  const size_t k = d.size();
  if (k <= 1) {
    const int64_t n = k == 0 ? 1 : d[0];
    for (int64_t i = 0; i < n; ++i) visit(i, i);
    return;
  }
  std::vector<int64_t> col_stride(k), row_stride(k);
  col_stride[0] = 1;
  for (size_t j = 1; j < k; ++j) col_stride[j] = col_stride[j - 1] * d[j - 1];
  row_stride[k - 1] = 1;
  for (size_t j = k - 1; j-- > 0;) row_stride[j] = row_stride[j + 1] * d[j + 1];

  constexpr int64_t tile = 32;
  const int64_t first = d[0], last = d[k - 1];
  const int64_t first_row = row_stride[0], last_col = col_stride[k - 1];
  std::vector<int64_t> index(k, 0);  // odometer over the middle dims
  for (;;) {
    int64_t col_base = 0, row_base = 0;
    for (size_t j = 1; j + 1 < k; ++j) {
      col_base += index[j] * col_stride[j];
      row_base += index[j] * row_stride[j];
    }
    for (int64_t a = 0; a < first; a += tile) {
      const int64_t a_end = std::min(first, a + tile);
      for (int64_t b = 0; b < last; b += tile) {
        const int64_t b_end = std::min(last, b + tile);
        for (int64_t ib = b; ib < b_end; ++ib) {
          const int64_t col = col_base + ib * last_col;
          const int64_t row = row_base + ib;
          for (int64_t ia = a; ia < a_end; ++ia) {
            visit(col + ia, row + ia * first_row);
          }
        }
      }
    }
    size_t j = 1;
    for (; j + 1 < k; ++j) {
      if (++index[j] < d[j]) break;
      index[j] = 0;
    }
    if (j + 1 >= k) return;
  }
}

}  // namespace tessaly

#endif
