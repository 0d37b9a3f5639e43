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
#include "dims.h"
#include "parallel.h"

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

// Rows [first, first + dims[0]) of a column-major array of `total` rows
// whose other dims are dims[1], dims[2], ...: a batch of the caller's
// array, read where it lies. The default, a total of 0, is the whole array.
struct Rows {
  int64_t first = 0;
  int64_t total = 0;
};

// Calls linear(col, row, n) for a run of n elements that lie in the same
// order in both layouts, from column-major offset `col` and row-major offset
// `row`, else block(b) for every 2-D block of the walk described above.
// Column-major offsets are into the whole array `rows` cuts from.
//
// With `parts` above 1 it does only part `part` of the walk, so that each of
// `parts` threads can take one: a share of the blocks when there are enough
// of them, else a share of every block's rows, cut at whole tiles. The parts
// write disjoint elements of either layout.
template <typename Linear, typename BlockFn>
void walk(Dims dims, Linear linear, BlockFn block, int64_t part = 0,
          int64_t parts = 1, Rows rows = {}) {
  // Dims without those of 1 with their column-major strides, then the
  // row-major strides and the odometer, side by side in one buffer. The
  // rows of a batch stay even when there is one: the blocks read down the
  // first dim, which must be the column-major side's contiguous one.
  const size_t m = dims.size();
  DimBuffer room(4 * m);
  int64_t* d = room.data();
  int64_t* col_stride = d + m;
  int64_t* row_stride = d + 2 * m;
  int64_t* index = d + 3 * m;
  const bool cut = m > 0 && rows.total > 0 && rows.total != dims[0];
  size_t k = 0;
  int64_t stride = 1;
  for (size_t j = 0; j < m; ++j) {
    const int64_t n = dims[j];
    if (n == 0) return;
    if (n != 1 || (cut && j == 0)) {
      d[k] = n;
      col_stride[k++] = stride;
    }
    stride *= cut && j == 0 ? rows.total : n;
  }
  const int64_t base = cut ? rows.first : 0;
  if (k <= 1) {
    const int64_t n = k == 0 ? 1 : d[0];
    const int64_t begin = n * part / parts;
    linear(base + begin, begin, n * (part + 1) / parts - begin);
    return;
  }
  row_stride[k - 1] = 1;
  for (size_t j = k - 1; j-- > 0;) row_stride[j] = row_stride[j + 1] * d[j + 1];

  int64_t blocks = 1;
  for (size_t j = 1; j + 1 < k; ++j) blocks *= d[j];
  int64_t first = 0, last = blocks, row_begin = 0, row_end = d[0];
  if (blocks >= parts) {
    first = blocks * part / parts;
    last = blocks * (part + 1) / parts;
  } else {
    constexpr int64_t tile = 16;  // rows: a whole number of every tile size
    const int64_t tiles = (d[0] + tile - 1) / tile;
    row_begin = std::min(d[0], tiles * part / parts * tile);
    row_end = std::min(d[0], tiles * (part + 1) / parts * tile);
    if (row_begin == row_end) return;
  }
  // The odometer over the middle dims, the first fastest, from block `first`.
  for (size_t j = 0; j < k; ++j) index[j] = 0;
  for (int64_t j = 1, rest = first; rest > 0; ++j) {
    index[j] = rest % d[j];
    rest /= d[j];
  }
  for (int64_t n = first; n < last; ++n) {
    Block b{base + row_begin, row_begin * row_stride[0], row_end - row_begin,
            d[k - 1],         col_stride[k - 1],         row_stride[0]};
    for (size_t j = 1; j + 1 < k; ++j) {
      b.col_base += index[j] * col_stride[j];
      b.row_base += index[j] * row_stride[j];
    }
    block(b);
    for (size_t j = 1; j + 1 < k; ++j) {
      if (++index[j] < d[j]) break;
      index[j] = 0;
    }
  }
}

// Goes through a block in tiles of Rows x Cols elements: quad(i, j) for each
// full 4 x 4 square whose first element is (i, j), one(i, j) for each
// element of the ragged edges. Element (i, j) sits at column-major offset
// b.col_base + i + j * b.last_col and row-major offset
// b.row_base + i * b.first_row + j.
//
// A tile spans one 64-byte cache line on each side: Rows elements down each
// column-major column and Cols along each row-major row. Within a tile the
// squares go column by column, so each column's line is used up before the
// next is read, and the tile's row lines stay in cache until they are full.
// Nothing is fetched twice, however the strides fall on the cache's sets,
// which power-of-two dims would otherwise make thrash.
template <int64_t Rows, int64_t Cols, typename Quad, typename One>
void for_each_quad(const Block& b, Quad quad, One one) {
  static_assert(Rows % 4 == 0 && Cols % 4 == 0, "tiles hold whole squares");
  for (int64_t a = 0; a < b.rows; a += Rows) {
    const int64_t a_end = std::min(b.rows, a + Rows);
    const int64_t a4 = a + (a_end - a) / 4 * 4;
    for (int64_t c = 0; c < b.cols; c += Cols) {
      const int64_t c_end = std::min(b.cols, c + Cols);
      const int64_t c4 = c + (c_end - c) / 4 * 4;
      for (int64_t j = c; j < c4; j += 4) {
        for (int64_t i = a; i < a4; i += 4) quad(i, j);
      }
      for (int64_t i = a; i < a4; ++i) {
        for (int64_t j = c4; j < c_end; ++j) one(i, j);
      }
      for (int64_t i = a4; i < a_end; ++i) {
        for (int64_t j = c; j < c_end; ++j) one(i, j);
      }
    }
  }
}

// Elements per 64-byte cache line.
template <typename T>
constexpr int64_t per_line = 64 / static_cast<int64_t>(sizeof(T));

#if defined(__SSE2__)
// Moves one 4 x 4 square through registers: four loads down the
// column-major side, a register transpose, four stores along the row-major
// side.
template <typename Src, typename Dst, typename Load, typename Store>
inline void transpose_square(const Src* src, int64_t src_step, Dst* dst,
                             int64_t dst_step, Load load, Store store) {
  __m128 r0 = load(src);
  __m128 r1 = load(src + src_step);
  __m128 r2 = load(src + 2 * src_step);
  __m128 r3 = load(src + 3 * src_step);
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  store(dst, r0);
  store(dst + dst_step, r1);
  store(dst + 2 * dst_step, r2);
  store(dst + 3 * dst_step, r3);
}

// Four doubles as four floats.
inline __m128 floats_of(const double* p) {
  return _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(p)),
                       _mm_cvtpd_ps(_mm_loadu_pd(p + 2)));
}

// The lanes of `v` that are infinite, all bits set.
inline __m128 infinite_lanes(__m128 v) {
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  return _mm_cmpeq_ps(_mm_and_ps(v, abs_mask), _mm_set1_ps(HUGE_VALF));
}

// transpose_square() from doubles to floats; returns a mask, nonzero when
// a float came out infinite.
inline int square_to_float(const double* src, int64_t src_step, float* dst,
                           int64_t dst_step) {
  __m128 r0 = floats_of(src);
  __m128 r1 = floats_of(src + src_step);
  __m128 r2 = floats_of(src + 2 * src_step);
  __m128 r3 = floats_of(src + 3 * src_step);
  const __m128 seen =
      _mm_or_ps(_mm_or_ps(infinite_lanes(r0), infinite_lanes(r1)),
                _mm_or_ps(infinite_lanes(r2), infinite_lanes(r3)));
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  _mm_storeu_ps(dst, r0);
  _mm_storeu_ps(dst + dst_step, r1);
  _mm_storeu_ps(dst + 2 * dst_step, r2);
  _mm_storeu_ps(dst + 3 * dst_step, r3);
  return _mm_movemask_ps(seen);
}
#endif

// Calls one(i, j) for every element of a block, tile by tile.
template <typename One>
void each_element(const Block& b, One one) {
  for_each_quad<8, 8>(
      b,
      [&](int64_t i, int64_t j) {
        for (int64_t jj = j; jj < j + 4; ++jj) {
          for (int64_t ii = i; ii < i + 4; ++ii) one(ii, jj);
        }
      },
      one);
}

// Tensors below this many elements are re-ordered one element at a time, in
// row-major order: for a handful of elements the walk's set-up and the
// tiles' edges cost more than the elements do.
constexpr int64_t kSmallTensor = 256;

// Calls visit(column_major_offset, row_major_offset) for every element of a
// small tensor of at most DimBuffer's inline rank, the row-major offset
// counting up; false (and no call) for any other tensor. Column-major
// offsets are into the whole array `rows` cuts from (see walk()).
template <typename Visit>
bool reorder_small(Dims dims, Visit visit, Rows rows = {}) {
  constexpr size_t kMaxRank = 12;
  const size_t k = dims.size();
  const int64_t n = dims.count();
  if (k > kMaxRank || n >= kSmallTensor) return false;
  int64_t col_stride[kMaxRank], index[kMaxRank];
  for (size_t j = 0; j < k; ++j) {
    const int64_t below = j == 1 && rows.total > 0 ? rows.total : dims[j - 1];
    col_stride[j] = j == 0 ? 1 : col_stride[j - 1] * below;
    index[j] = 0;
  }
  if (k == 0) {
    visit(0, 0);
    return true;
  }
  // Runs along the last dim, then an odometer over the others, the last of
  // them fastest; `col` is where each run starts.
  const int64_t run = dims[k - 1], step = col_stride[k - 1];
  int64_t col = rows.first;
  for (int64_t row = 0; row < n; row += run) {
    for (int64_t i = 0; i < run; ++i) visit(col + i * step, row + i);
    for (size_t j = k - 1; j-- > 0;) {
      col += col_stride[j];
      if (++index[j] < dims[j]) break;
      col -= col_stride[j] * dims[j];
      index[j] = 0;
    }
  }
  return true;
}

// Calls visit(column_major_offset, row_major_offset) once for every
// element of a tensor of `dims`, taken from `rows` of a larger array if
// given (see walk()).
template <typename Visit>
void reorder(Dims dims, Visit visit, Rows rows = {}) {
  if (reorder_small(dims, visit, rows)) return;
  walk(
      dims,
      [&](int64_t col, int64_t row, int64_t n) {
        for (int64_t i = 0; i < n; ++i) visit(col + i, row + i);
      },
      [&](const Block& b) {
        each_element(b, [&](int64_t i, int64_t j) {
          visit(b.col_base + i + j * b.last_col,
                b.row_base + i * b.first_row + j);
        });
      },
      0, 1, rows);
}

// The float paths, which most models take, move each 4 x 4 square through
// SSE registers: loads along one layout, a register transpose, stores along
// the other.

// R doubles (column-major) into a row-major float tensor, part `part` of
// `parts`, from `rows` of a larger array if given (see walk()). Returns
// false when a value may lie beyond float's range; the caller then checks
// each value with ToFloat to find it. The vector path only notes whether any
// float came out infinite, which every such value makes it, and which an
// infinite input does too, at the price of that check.
inline bool reorder_to_float_part(const double* in, float* out, Dims dims,
                                  int64_t part, int64_t parts, Rows rows = {}) {
  const ToFloat to_float;
  bool ok = true;
#if defined(__SSE2__)
  // Infinite lanes are gathered in a local vector and folded into an int
  // once a run or a square: a vector captured by reference may alias the
  // floats stored (__m128 is declared so), and would go through memory
  // around every store, which made this 5x slower than a plain cast.
  int infinite = 0;
  walk(
      dims,
      [&](int64_t col, int64_t row, int64_t n) {
        const double* from = in + col;
        float* to = out + row;
        __m128 seen = _mm_setzero_ps();
        int64_t i = 0;
        for (; i + 4 <= n; i += 4) {
          const __m128 v = floats_of(from + i);
          seen = _mm_or_ps(seen, infinite_lanes(v));
          _mm_storeu_ps(to + i, v);
        }
        infinite |= _mm_movemask_ps(seen);
        for (; i < n; ++i) ok &= to_float(from[i], to[i]);
      },
      [&](const Block& b) {
        for_each_quad<per_line<double>, per_line<float>>(
            b,
            [&](int64_t i, int64_t j) {
              infinite |= square_to_float(
                  in + b.col_base + i + j * b.last_col, b.last_col,
                  out + b.row_base + i * b.first_row + j, b.first_row);
            },
            [&](int64_t i, int64_t j) {
              ok &= to_float(in[b.col_base + i + j * b.last_col],
                             out[b.row_base + i * b.first_row + j]);
            });
      },
      part, parts, rows);
  return ok && infinite == 0;
#else
  walk(
      dims,
      [&](int64_t col, int64_t row, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          ok &= to_float(in[col + i], out[row + i]);
        }
      },
      [&](const Block& b) {
        each_element(b, [&](int64_t i, int64_t j) {
          ok &= to_float(in[b.col_base + i + j * b.last_col],
                         out[b.row_base + i * b.first_row + j]);
        });
      },
      part, parts, rows);
  return ok;
#endif
}

// All of it, on up to `threads` threads (see parallel.h).
inline bool reorder_to_float(const double* in, float* out, Dims dims,
                             int threads = 1, Rows rows = {}) {
  const ToFloat to_float;
  bool ok = true;
  if (reorder_small(
          dims,
          [&](int64_t col, int64_t row) { ok &= to_float(in[col], out[row]); },
          rows)) {
    return ok;
  }
  return in_parts(dims.count(), threads, [&](int64_t part, int64_t parts) {
    return reorder_to_float_part(in, out, dims, part, parts, rows);
  });
}

// A row-major float tensor with dims `rev` reversed into R doubles, part
// `part` of `parts`.
inline void reorder_from_float_part(const float* in, double* out, Dims rev,
                                    int64_t part, int64_t parts) {
#if defined(__SSE2__)
  auto store4 = [](double* p, __m128 v) {
    _mm_storeu_pd(p, _mm_cvtps_pd(v));
    _mm_storeu_pd(p + 2, _mm_cvtps_pd(_mm_movehl_ps(v, v)));
  };
  walk(
      rev,
      [&](int64_t col, int64_t row, int64_t n) {
        int64_t i = 0;
        for (; i + 4 <= n; i += 4) {
          store4(out + row + i, _mm_loadu_ps(in + col + i));
        }
        for (; i < n; ++i) out[row + i] = in[col + i];
      },
      [&](const Block& b) {
        for_each_quad<per_line<float>, per_line<double>>(
            b,
            [&](int64_t i, int64_t j) {
              transpose_square(
                  in + b.col_base + i + j * b.last_col, b.last_col,
                  out + b.row_base + i * b.first_row + j, b.first_row,
                  [](const float* p) { return _mm_loadu_ps(p); }, store4);
            },
            [&](int64_t i, int64_t j) {
              out[b.row_base + i * b.first_row + j] =
                  in[b.col_base + i + j * b.last_col];
            });
      },
      part, parts);
#else
  walk(
      rev,
      [&](int64_t col, int64_t row, int64_t n) {
        for (int64_t i = 0; i < n; ++i) out[row + i] = in[col + i];
      },
      [&](const Block& b) {
        each_element(b, [&](int64_t i, int64_t j) {
          out[b.row_base + i * b.first_row + j] =
              in[b.col_base + i + j * b.last_col];
        });
      },
      part, parts);
#endif
}

// All of it, on up to `threads` threads.
inline void reorder_from_float(const float* in, double* out, Dims rev,
                               int threads = 1) {
  if (reorder_small(rev,
                    [&](int64_t col, int64_t row) { out[row] = in[col]; })) {
    return;
  }
  in_parts(rev.count(), threads, [&](int64_t part, int64_t parts) {
    reorder_from_float_part(in, out, rev, part, parts);
    return true;
  });
}

}  // namespace tessaly

#endif
