// Moving an array between R's column-major layout and the row-major layout
// of ONNX tensors.
//
// Dropping dims of 1 (they do not change the order), an array of rank k is
// a batch of 2-D transposes: for each index of the middle dims, the block
// over the first and the last dim. Element (i, j) of such a block sits at
// column-major offset col_base + i + j * last_col and at row-major offset
// row_base + i * first_row + j. Going the other way (a row-major tensor into
// an R array) is the same walk over the reversed dims.
#ifndef TESSALY_ORT_REORDER_H
#define TESSALY_ORT_REORDER_H

#include "convert.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace tessaly {

struct Block {
  int64_t col_base, row_base;  // offsets of the block's first element
  int64_t rows, cols;          // extent of the first and of the last dim
  int64_t last_col;            // column-major stride of the last dim
  int64_t first_row;           // row-major stride of the first dim
};

// Calls linear(n) when the two layouts coincide (n elements, same order),
// else block(b) for every 2-D block of the walk described above.
template <typename Linear, typename BlockFn>
void walk(const std::vector<int64_t>& dims, Linear linear, BlockFn block) {
  std::vector<int64_t> d;
  for (int64_t n : dims) {
    if (n == 0) return;
    if (n != 1) d.push_back(n);
  }
  const size_t k = d.size();
  if (k <= 1) {
    linear(k == 0 ? 1 : d[0]);
    return;
  }
  std::vector<int64_t> col_stride(k), row_stride(k);
  col_stride[0] = 1;
  for (size_t j = 1; j < k; ++j) col_stride[j] = col_stride[j - 1] * d[j - 1];
  row_stride[k - 1] = 1;
  for (size_t j = k - 1; j-- > 0;) row_stride[j] = row_stride[j + 1] * d[j + 1];

  std::vector<int64_t> index(k, 0);  // odometer over the middle dims
  for (;;) {
    Block b{0, 0, d[0], d[k - 1], col_stride[k - 1], row_stride[0]};
    for (size_t j = 1; j + 1 < k; ++j) {
      b.col_base += index[j] * col_stride[j];
      b.row_base += index[j] * row_stride[j];
    }
    block(b);
    size_t j = 1;
    for (; j + 1 < k; ++j) {
      if (++index[j] < d[j]) break;
      index[j] = 0;
    }
    if (j + 1 >= k) return;
  }
}

// Tiles short along the first dim and long along the last: the column-major
// side reads short runs from many columns, the row-major side writes long
// runs into a few rows, and a tile's lines stay in cache between the two.
constexpr int64_t kTileRows = 16;
constexpr int64_t kTileCols = 256;

// Goes through a block tile by tile: quad(i, j) for each full 4 x 4 square
// whose first element is (i, j), one(i, j) for each element of the ragged
// edges. Element (i, j) sits at column-major offset
// b.col_base + i + j * b.last_col and row-major offset
// b.row_base + i * b.first_row + j.
template <typename Quad, typename One>
void for_each_quad(const Block& b, Quad quad, One one) {
  for (int64_t a = 0; a < b.rows; a += kTileRows) {
    const int64_t a_end = std::min(b.rows, a + kTileRows);
    const int64_t a4 = a + (a_end - a) / 4 * 4;
    for (int64_t c = 0; c < b.cols; c += kTileCols) {
      const int64_t c_end = std::min(b.cols, c + kTileCols);
      const int64_t c4 = c + (c_end - c) / 4 * 4;
      for (int64_t i = a; i < a4; i += 4) {
        for (int64_t j = c; j < c4; j += 4) quad(i, j);
        for (int64_t ii = i; ii < i + 4; ++ii) {
          for (int64_t j = c4; j < c_end; ++j) one(ii, j);
        }
      }
      for (int64_t i = a4; i < a_end; ++i) {
        for (int64_t j = c; j < c_end; ++j) one(i, j);
      }
    }
  }
}

// Calls visit(column_major_offset, row_major_offset) once for every element.
template <typename Visit>
void reorder(const std::vector<int64_t>& dims, Visit visit) {
  walk(
      dims,
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) visit(i, i);
      },
      [&](const Block& b) {
        auto one = [&](int64_t i, int64_t j) {
          visit(b.col_base + i + j * b.last_col,
                b.row_base + i * b.first_row + j);
        };
        for_each_quad(b,
                      [&](int64_t i, int64_t j) {
                        for (int64_t jj = j; jj < j + 4; ++jj) {
                          for (int64_t ii = i; ii < i + 4; ++ii) one(ii, jj);
                        }
                      },
                      one);
      });
}

// The float paths, which most models take, move each 4 x 4 square through
// SSE registers: loads along one layout, a register transpose, stores along
// the other.

// R doubles (column-major) into a row-major float tensor. False when some
// value lies beyond float's range (the caller then finds and reports it).
inline bool reorder_to_float(const double* in, float* out,
                             const std::vector<int64_t>& dims) {
  const ToFloat to_float;
  bool ok = true;
#if defined(__SSE2__)
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128d float_max = _mm_set1_pd(FLT_MAX);
  const __m128d infinity = _mm_set1_pd(HUGE_VAL);
  __m128d bad = _mm_setzero_pd();
  // Four doubles to four floats, noting finite values beyond float's range.
  auto load4 = [&](const double* p) {
    const __m128d lo = _mm_loadu_pd(p);
    const __m128d hi = _mm_loadu_pd(p + 2);
    const __m128d alo = _mm_and_pd(lo, abs_mask);
    const __m128d ahi = _mm_and_pd(hi, abs_mask);
    bad = _mm_or_pd(bad, _mm_and_pd(_mm_cmpgt_pd(alo, float_max),
                                    _mm_cmpneq_pd(alo, infinity)));
    bad = _mm_or_pd(bad, _mm_and_pd(_mm_cmpgt_pd(ahi, float_max),
                                    _mm_cmpneq_pd(ahi, infinity)));
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
  };
  walk(
      dims,
      [&](int64_t n) {
        int64_t i = 0;
        for (; i + 4 <= n; i += 4) _mm_storeu_ps(out + i, load4(in + i));
        for (; i < n; ++i) ok &= to_float(in[i], out[i]);
      },
      [&](const Block& b) {
        for_each_quad(
            b,
            [&](int64_t i, int64_t j) {
              const double* src = in + b.col_base + i + j * b.last_col;
              float* dst = out + b.row_base + i * b.first_row + j;
              __m128 r0 = load4(src);
              __m128 r1 = load4(src + b.last_col);
              __m128 r2 = load4(src + 2 * b.last_col);
              __m128 r3 = load4(src + 3 * b.last_col);
              _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
              _mm_storeu_ps(dst, r0);
              _mm_storeu_ps(dst + b.first_row, r1);
              _mm_storeu_ps(dst + 2 * b.first_row, r2);
              _mm_storeu_ps(dst + 3 * b.first_row, r3);
            },
            [&](int64_t i, int64_t j) {
              ok &= to_float(in[b.col_base + i + j * b.last_col],
                             out[b.row_base + i * b.first_row + j]);
            });
      });
  return ok && _mm_movemask_pd(bad) == 0;
#else
  reorder(dims, [&](int64_t col, int64_t row) {
    ok &= to_float(in[col], out[row]);
  });
  return ok;
#endif
}

// A row-major float tensor with dims `rev` reversed into R doubles.
inline void reorder_from_float(const float* in, double* out,
                               const std::vector<int64_t>& rev) {
#if defined(__SSE2__)
  auto store4 = [](double* p, __m128 v) {
    _mm_storeu_pd(p, _mm_cvtps_pd(v));
    _mm_storeu_pd(p + 2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
  };
  walk(
      rev,
      [&](int64_t n) {
        for (int64_t i = 0; i < n; ++i) out[i] = in[i];
      },
      [&](const Block& b) {
        for_each_quad(
            b,
            [&](int64_t i, int64_t j) {
              const float* src = in + b.col_base + i + j * b.last_col;
              double* dst = out + b.row_base + i * b.first_row + j;
              __m128 r0 = _mm_loadu_ps(src);
              __m128 r1 = _mm_loadu_ps(src + b.last_col);
              __m128 r2 = _mm_loadu_ps(src + 2 * b.last_col);
              __m128 r3 = _mm_loadu_ps(src + 3 * b.last_col);
              _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
              store4(dst, r0);
              store4(dst + b.first_row, r1);
              store4(dst + 2 * b.first_row, r2);
              store4(dst + 3 * b.first_row, r3);
            },
            [&](int64_t i, int64_t j) {
              out[b.row_base + i * b.first_row + j] =
                  in[b.col_base + i + j * b.last_col];
            });
      });
#else
  reorder(rev, [&](int64_t t, int64_t r) { out[r] = in[t]; });
#endif
}

}  // namespace tessaly

#endif
