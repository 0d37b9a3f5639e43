// Input tensors from R values.
//
// R arrays are column-major and ONNX tensors row-major: each value is
// converted to the input's element type and re-ordered in one pass. A value
// the element type cannot hold is an error naming the input and the first
// such position in R's order; nothing is cast silently.
#include "elements.h"
#include "io.h"
#include "r_api.h"
#include "reorder.h"
#include "text.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

namespace tessaly {

namespace {

bool is_integer64(SEXP value) {
  return TYPEOF(value) == REALSXP && Rf_inherits(value, "integer64");
}

const char* r_kind(SEXP value) {
  if (is_integer64(value)) return "an integer64 vector";
  if (Rf_isFactor(value)) return "a factor";
  switch (TYPEOF(value)) {
    case REALSXP:
    case INTSXP: return "a numeric vector";
    case LGLSXP: return "a logical vector";
    case STRSXP: return "a character vector";
    case VECSXP: return "a list";
    case NILSXP: return "NULL";
    default: return Rf_type2char(TYPEOF(value));
  }
}

std::string describe_double(double v) {
  if (R_IsNA(v)) return "NA";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", v);  // as R prints numbers
  return text;
}

int64_t integer64_at(SEXP value, R_xlen_t i) {
  int64_t v;
  std::memcpy(&v, REAL_RO(value) + i, sizeof v);
  return v;
}

constexpr int64_t kInteger64Na = std::numeric_limits<int64_t>::min();

// Converts element i of an R vector (double, integer, logical or integer64)
// into `out`; false when T cannot hold it. R's integer NA is NA here too.
template <typename T>
struct FromR {
  SEXP value;
  bool int64;
  bool operator()(R_xlen_t i, T& out) const {
    if (int64) {
      const int64_t v = integer64_at(value, i);
      return v != kInteger64Na && Element<T>::from_int64(v, out);
    }
    if (TYPEOF(value) == REALSXP) {
      return Element<T>::from_double(REAL_RO(value)[i], out);
    }
    const int v = TYPEOF(value) == INTSXP ? INTEGER_RO(value)[i]
                                          : LOGICAL_RO(value)[i];
    return Element<T>::from_double(v == NA_INTEGER ? NA_REAL : v, out);
  }
  std::string describe(R_xlen_t i) const {
    if (int64) {
      const int64_t v = integer64_at(value, i);
      return v == kInteger64Na ? "NA" : std::to_string(v);
    }
    if (TYPEOF(value) == REALSXP) return describe_double(REAL_RO(value)[i]);
    const int v = TYPEOF(value) == INTSXP ? INTEGER_RO(value)[i]
                                          : LOGICAL_RO(value)[i];
    return v == NA_INTEGER ? "NA" : std::to_string(v);
  }
};

// The session's arena, or the runtime's default allocator should the
// session not lend one. Memory from the arena goes back to it when the
// tensor is destroyed, however the run ends, and the next run's tensors
// reuse it already touched: a fresh block for each run would be faulted in
// again, a page at a time, as it is written.
OrtAllocator* input_allocator(const SessionHandle& s) {
  if (!s.arena) {
    try {
      s.arena = Ort::Allocator(s.session, s.memory_info);
    } catch (const Ort::Exception&) {
      return Ort::AllocatorWithDefaultOptions();
    }
  }
  return s.arena;
}

// Where element `i` (from 0, in R's order) of `value` is, as R indexes it:
// {9} for a vector, {1, 5} for an array, so that `x[1, 5]` finds it.
std::vector<long long> r_index(SEXP value, R_xlen_t i) {
  SEXP dim = Rf_getAttrib(value, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) < 2) return {i + 1};
  std::vector<long long> index;
  const int* d = INTEGER_RO(dim);
  for (R_xlen_t k = 0; k < XLENGTH(dim); ++k) {
    const R_xlen_t extent = d[k] > 0 ? d[k] : 1;
    index.push_back(i % extent + 1);
    i /= extent;
  }
  return index;
}

// A column name as an R string literal.
std::string quoted_name(const std::string& name) {
  std::string text = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  return text + "\"";
}

// Where a tensor's memory comes from. `info` describes the memory lent to
// the runtime (R's doubles, when `lend` allows, and the caller's room), and
// may be null when nothing is lent; everything else comes from `allocator`.
struct Memory {
  const Ort::MemoryInfo* info;
  OrtAllocator* allocator;
  int threads;
  bool lend;
  InputRoom room;
};

// Calls each(i) with the offset, in R's order, of every element of the
// caller's value that a tensor of `dims` takes from `rows` of it (see
// reorder.h), or from all of it.
template <typename Each>
void each_offset(Dims dims, Rows rows, Each each) {
  const int64_t n = dims.count();
  if (rows.total == 0) {
    for (int64_t i = 0; i < n; ++i) each(static_cast<R_xlen_t>(i));
    return;
  }
  const int64_t count = dims[0];
  for (int64_t r = 0; count > 0 && r < n / count; ++r) {
    for (int64_t i = 0; i < count; ++i) {
      each(static_cast<R_xlen_t>(rows.first + i + rows.total * r));
    }
  }
}

// A text of a character vector, or a factor's label (`levels` not
// R_NilValue): NA_STRING for NA, and for a code no level has.
SEXP text_at(SEXP value, SEXP levels, R_xlen_t i) {
  if (levels == R_NilValue) return STRING_ELT(value, i);
  const int code = INTEGER_RO(value)[i];
  if (code == NA_INTEGER || code < 1 || code > XLENGTH(levels)) {
    return NA_STRING;
  }
  return STRING_ELT(levels, code - 1);
}

// A factor's levels, or R_NilValue for a character vector.
SEXP levels_of(SEXP value) {
  if (!Rf_isFactor(value)) return R_NilValue;
  SEXP levels = Rf_getAttrib(value, R_LevelsSymbol);
  return TYPEOF(levels) == STRSXP ? levels : R_NilValue;
}

// Why text `s` cannot feed input `io`, and what to do about it: `at` is
// where it is, as R indexes it.
[[noreturn]] void refuse_text(const IoInfo& io, const std::string& at, SEXP s,
                              TextProblem problem) {
  const char* convert =
      "convert it from the encoding it is in, as with iconv(x, from = "
      "\"latin1\", to = \"UTF-8\"), or read the data with that encoding "
      "(read.csv(..., fileEncoding = \"latin1\")).";
  std::string why;
  std::string fix = convert;
  switch (problem) {
    case TextProblem::bytes:
      why = "is marked as bytes";
      fix = "give it its encoding with Encoding(x) <- \"UTF-8\" (or "
            "\"latin1\") where that is what it holds, or convert it with "
            "iconv(x, from = <its encoding>, to = \"UTF-8\").";
      break;
    case TextProblem::invalid_utf8:
      why = "is marked as UTF-8 and is not valid UTF-8";
      break;
    case TextProblem::latin1:
      why = "is marked as latin1 and holds a byte that R's latin1 "
            "(Windows-1252) leaves undefined";
      fix = "convert it with iconv(x, from = \"ISO-8859-1\", to = \"UTF-8\") "
            "if those bytes are control characters, or mark it with the "
            "encoding it is in.";
      break;
    default: {
      const char* locale = std::setlocale(LC_CTYPE, nullptr);
      why = tfm::format(
          "is in the native encoding of this session's locale (%s) and "
          "cannot be made UTF-8 without loss",
          locale ? locale : "unknown");
      if (valid_utf8(CHAR(s), static_cast<size_t>(LENGTH(s)))) {
        fix = "its bytes are UTF-8, so read the data with encoding = "
              "\"UTF-8\" (read.csv(), readLines(), scan()) or fileEncoding "
              "= \"UTF-8\", mark it with Encoding(x) <- \"UTF-8\", or run R "
              "in a UTF-8 locale (LANG=C.UTF-8).";
      }
    }
  }
  fail(Failure::input,
       "Input \"%s\" has element type string, which takes UTF-8 text, but %s "
       "%s (\"%s\"). Nothing is replaced: %s",
       io.name, at, why, shown_bytes(s), fix);
}

// Element i of `value` (see text_at()) as UTF-8 text a string input can
// take; otherwise an error names where it is, `at()`.
template <typename At>
const char* checked_text(const IoInfo& io, SEXP value, SEXP levels, R_xlen_t i,
                         Utf8Texts& utf8, At at) {
  const int code = levels == R_NilValue ? NA_INTEGER : INTEGER_RO(value)[i];
  if (code != NA_INTEGER && (code < 1 || code > XLENGTH(levels))) {
    fail(Failure::input,
         "Input \"%s\" takes a factor by its labels, but %s has the code %d, "
         "beyond its %d levels.",
         io.name, at(), code, static_cast<int>(XLENGTH(levels)));
  }
  const SEXP text = text_at(value, levels, i);
  if (text == NA_STRING) {
    fail(Failure::input,
         "Input \"%s\" has element type string, which cannot hold %s = NA. "
         "Replace missing texts with a value the model knows.",
         io.name, at());
  }
  TextProblem problem;
  const char* made = utf8.text(text, problem);
  if (problem != TextProblem::none) refuse_text(io, at(), text, problem);
  return made;
}

// Rows cut from across a large array lie far apart, a short run of them in
// each of its columns. They are gathered first, in R's order, into memory
// from the tensor's allocator, which the re-ordering then reads as a whole
// array of those rows: read where they lie, a batch's columns fall on the
// same cache sets, and converting them costs three times as much.
Ort::MemoryAllocation gather_rows(OrtAllocator* arena, const double* in,
                                  Dims dims, Rows rows) {
  const int64_t count = dims[0];
  const int64_t columns = dims.count() / count;
  const size_t bytes = static_cast<size_t>(dims.count()) * sizeof(double);
  void* memory = arena->Alloc(arena, bytes);
  if (memory == nullptr) {
    fail(Failure::run, "There is no memory for a batch of %s values.",
         std::to_string(dims.count()));
  }
  Ort::MemoryAllocation held(arena, memory, bytes);
  double* to = static_cast<double*>(memory);
  const size_t run = static_cast<size_t>(count) * sizeof(double);
  // The first lines of a run some runs ahead are asked for early: the
  // hardware's own prefetching stays within a page.
  constexpr int64_t ahead = 16;
  const size_t lines = std::min<size_t>(run, 256);
  for (int64_t c = 0; c < columns; ++c) {
    if (c + ahead < columns) {
      const char* next = reinterpret_cast<const char*>(
          in + rows.first + (c + ahead) * rows.total);
      for (size_t b = 0; b < lines; b += 64) __builtin_prefetch(next + b);
    }
    std::memcpy(to + c * count, in + rows.first + c * rows.total, run);
  }
  return held;
}

bool needs_reorder(Dims dims) {
  int above_one = 0;
  for (int64_t d : dims) above_one += d > 1;
  return above_one > 1;
}

template <typename T>
Ort::Value numeric_tensor(const Memory& m, const IoInfo& io, SEXP value,
                          Dims dims, const FeedName& where, Rows rows) {
  const R_xlen_t n = static_cast<R_xlen_t>(dims.count());
  const bool int64 = is_integer64(value);
  const bool doubles = TYPEOF(value) == REALSXP && !int64;
  if constexpr (std::is_same_v<T, double>) {
    // A batch of rows lies in one piece when they are all there is to it.
    if (m.lend && doubles && n > 0 && !needs_reorder(dims) &&
        (rows.total == 0 || n == dims[0])) {
      // The runtime only reads its inputs, so R's own memory serves.
      return Ort::Value::CreateTensor<double>(
          *m.info, const_cast<double*>(REAL_RO(value)) + rows.first,
          static_cast<size_t>(n), dims.data(), dims.size());
    }
  }
  // A few values go in the caller's room: making a tensor on memory it is
  // given costs the runtime much less than taking memory from the arena.
  const size_t bytes = static_cast<size_t>(n) * sizeof(T);
  Ort::Value tensor = n > 0 && bytes <= m.room.bytes
                          ? Ort::Value::CreateTensor(*m.info, m.room.data,
                                                     bytes, dims.data(),
                                                     dims.size(), io.element)
                          : Ort::Value::CreateTensor(m.allocator, dims.data(),
                                                     dims.size(), io.element);
  T* out = tensor.GetTensorMutableData<T>();
  const FromR<T> from{value, int64};
  bool ok = true;
  const auto convert = [&](int64_t col, int64_t row) {
    ok &= from(col, out[row]);
  };
  // The doubles the float and double paths read, and which rows of them.
  const double* in = doubles ? REAL_RO(value) : nullptr;
  Rows read = rows;
  std::optional<Ort::MemoryAllocation> gathered;
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    if (doubles && rows.total > 0 && n > 0 && n != dims[0]) {
      gathered.emplace(gather_rows(m.allocator, in, dims, rows));
      in = static_cast<const double*>(gathered->get());
      read = Rows{};
    }
  }
  if constexpr (std::is_same_v<T, float>) {
    if (doubles) {
      ok = reorder_to_float(in, out, dims, m.threads, read);
    } else {
      reorder(dims, convert, rows);
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if (doubles) {
      reorder(
          dims, [&](int64_t col, int64_t row) { out[row] = in[col]; }, read);
    } else {
      reorder(dims, convert, rows);
    }
  } else {
    reorder(dims, convert, rows);
  }
  if (!ok) {
    each_offset(dims, rows, [&](R_xlen_t i) {
      T held{};
      if (!from(i, held)) {
        fail(Failure::input,
             "Input \"%s\" has element type %s, which cannot hold %s = %s. "
             "Nothing is cast silently: %s.",
             io.name, io.type, where.element(value, i), from.describe(i),
             Element<T>::takes);
      }
    });
  }
  return tensor;
}

// Texts from a character vector or array, or a factor's labels, each made
// UTF-8 (or refused) in R's order, so that the first text refused is the
// first in R's order too.
Ort::Value string_tensor(const Memory& m, const IoInfo& io, SEXP value,
                         Dims dims, const FeedName& where, Rows rows) {
  const R_xlen_t n = static_cast<R_xlen_t>(dims.count());
  const SEXP levels = levels_of(value);
  Utf8Texts utf8;
  std::vector<const char*> in_r_order;
  in_r_order.reserve(static_cast<size_t>(n));
  each_offset(dims, rows, [&](R_xlen_t i) {
    in_r_order.push_back(checked_text(io, value, levels, i, utf8,
                                      [&] { return where.element(value, i); }));
  });
  // The walk gives offsets in the caller's value; each_offset() took the
  // window's rows column by column, `count` of them from `first` on.
  const int64_t count = rows.total == 0 || dims.size() == 0 ? 0 : dims[0];
  std::vector<const char*> texts(static_cast<size_t>(n));
  reorder(
      dims,
      [&](int64_t col, int64_t row) {
        const int64_t k = count == 0 ? col
                                     : (col - rows.first) / rows.total * count +
                                           (col - rows.first) % rows.total;
        texts[row] = in_r_order[static_cast<size_t>(k)];
      },
      rows);
  Ort::Value tensor =
      Ort::Value::CreateTensor(m.allocator, dims.data(), dims.size(),
                               ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING);
  tensor.FillStringTensor(texts.data(), texts.size());
  return tensor;
}

// A data frame fed as one table: column j of the frame is column j of the
// tensor [rows, columns] (or the one column of a tensor [rows]), taken from
// `rows` of the frame's rows, or from all of them. Positions in messages
// are the table's, [row, column], as for the matrix of the frame.
std::string table_index(const FeedName& where, R_xlen_t row, R_xlen_t col) {
  return where.value + "[" + std::to_string(static_cast<long long>(row + 1)) +
         ", " + std::to_string(static_cast<long long>(col + 1)) + "]";
}

template <typename T>
Ort::Value numeric_table(const Memory& m, const IoInfo& io, SEXP frame,
                         Dims dims, const FeedName& where, Rows rows) {
  const R_xlen_t columns = XLENGTH(frame);
  const int64_t count = dims.size() > 0 ? dims[0] : 1;
  Ort::Value tensor = Ort::Value::CreateTensor(m.allocator, dims.data(),
                                               dims.size(), io.element);
  T* out = tensor.GetTensorMutableData<T>();
  bool ok = true;
  for (R_xlen_t j = 0; j < columns; ++j) {
    const SEXP column = VECTOR_ELT(frame, j);
    const FromR<T> from{column, is_integer64(column)};
    for (int64_t i = 0; i < count; ++i) {
      ok &= from(static_cast<R_xlen_t>(rows.first + i), out[i * columns + j]);
    }
  }
  if (ok) return tensor;
  for (R_xlen_t j = 0; j < columns; ++j) {
    const SEXP column = VECTOR_ELT(frame, j);
    const FromR<T> from{column, is_integer64(column)};
    for (int64_t i = 0; i < count; ++i) {
      const R_xlen_t at = static_cast<R_xlen_t>(rows.first + i);
      T held{};
      if (!from(at, held)) {
        fail(Failure::input,
             "Input \"%s\" has element type %s, which cannot hold %s = %s. "
             "Nothing is cast silently: %s.",
             io.name, io.type, table_index(where, at, j), from.describe(at),
             Element<T>::takes);
      }
    }
  }
  return tensor;
}

Ort::Value string_table(const Memory& m, const IoInfo& io, SEXP frame,
                        Dims dims, const FeedName& where, Rows rows) {
  const R_xlen_t columns = XLENGTH(frame);
  const int64_t count = dims.size() > 0 ? dims[0] : 1;
  Utf8Texts utf8;
  std::vector<const char*> texts(static_cast<size_t>(count * columns));
  for (R_xlen_t j = 0; j < columns; ++j) {
    const SEXP column = VECTOR_ELT(frame, j);
    const SEXP levels = levels_of(column);
    for (int64_t i = 0; i < count; ++i) {
      const R_xlen_t at = static_cast<R_xlen_t>(rows.first + i);
      texts[i * columns + j] = checked_text(io, column, levels, at, utf8, [&] {
        return table_index(where, at, j);
      });
    }
  }
  Ort::Value tensor =
      Ort::Value::CreateTensor(m.allocator, dims.data(), dims.size(),
                               ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING);
  tensor.FillStringTensor(texts.data(), texts.size());
  return tensor;
}

// The rows of a data frame's columns, which must be vectors of one length
// that suit a string input (character or factor) or another (numeric or
// logical).
R_xlen_t table_rows(const IoInfo& io, SEXP frame, const std::string& where) {
  const bool text = io.element == ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING;
  R_xlen_t rows = 0;
  for (R_xlen_t j = 0; j < XLENGTH(frame); ++j) {
    const SEXP column = VECTOR_ELT(frame, j);
    const int type = TYPEOF(column);
    const bool fits =
        Rf_getAttrib(column, R_DimSymbol) == R_NilValue &&
        (text ? type == STRSXP || (type == INTSXP && Rf_isFactor(column))
              : (type == REALSXP || type == INTSXP || type == LGLSXP) &&
                    !Rf_isFactor(column));
    if (!fits) {
      fail(Failure::input,
           "Input \"%s\" takes %s as one table, but its column %d is %s: "
           "give %s columns.",
           io.name, where, static_cast<int>(j + 1), r_kind(column),
           text ? "character or factor" : "numeric");
    }
    if (j > 0 && XLENGTH(column) != rows) {
      fail(Failure::input,
           "Input \"%s\" takes %s as one table, but its columns are not all "
           "of one length.",
           io.name, where);
    }
    rows = XLENGTH(column);
  }
  return rows;
}

}  // namespace

std::string FeedName::element(SEXP x, R_xlen_t i) const {
  std::vector<long long> index = r_index(x, i);
  std::string text;
  if (frame.empty()) {
    text = value + "[";
  } else {
    // The value's rows are the frame's (or those `rows` gives); a column
    // has its name, and a vector fed as the whole frame is its one column.
    if (TYPEOF(rows) == INTSXP && index[0] <= XLENGTH(rows)) {
      index[0] = INTEGER_RO(rows)[index[0] - 1];
    }
    text = frame + "[" + std::to_string(index[0]) + ", ";
    if (!column.empty()) return text + quoted_name(column) + "]";
    if (index.size() == 1) return text + "1]";
    index.erase(index.begin());
  }
  for (size_t k = 0; k < index.size(); ++k) {
    text += (k > 0 ? ", " : "") + std::to_string(index[k]);
  }
  return text + "]";
}

bool is_table(SEXP value) {
  return TYPEOF(value) == VECSXP && Rf_inherits(value, "data.frame");
}

std::vector<int64_t> value_dims(const IoInfo& io, SEXP value, SEXP shape,
                                const std::string& where) {
  const bool table = is_table(value);
  const R_xlen_t rows = table ? table_rows(io, value, where) : 0;
  const R_xlen_t n = table ? rows * XLENGTH(value) : XLENGTH(value);
  std::vector<int64_t> dims;
  SEXP given = shape != R_NilValue ? shape : Rf_getAttrib(value, R_DimSymbol);
  if (TYPEOF(given) == INTSXP) {
    const int* d = INTEGER_RO(given);
    dims.assign(d, d + XLENGTH(given));
  } else if (table) {
    dims = {rows, XLENGTH(value)};
  } else if (!(io.rank_known && io.dims.empty() && n == 1)) {
    dims.assign(1, n);
  }
  int64_t product = 1;
  bool overflow = false;
  for (int64_t d : dims) {
    if (d < 0 || d == NA_INTEGER) {
      fail(Failure::bad_argument, "The dims of %s must be 0 or more, not %s.",
           where, dims_text(dims));
    }
    overflow = overflow || __builtin_mul_overflow(product, d, &product);
  }
  if (overflow || product != static_cast<int64_t>(n)) {
    fail(Failure::bad_argument,
         "length(%s) is %s but prod(shape) is %s for shape %s; they must be "
         "equal.",
         where, std::to_string(static_cast<long long>(n)),
         overflow ? std::string("too large") : std::to_string(product),
         dims_text(dims));
  }
  if (table && (dims.empty() || dims[0] != rows)) {
    fail(Failure::bad_argument,
         "A data frame of %s rows fed as one table takes dims with those "
         "rows first, not %s.",
         std::to_string(static_cast<long long>(rows)), dims_text(dims));
  }
  return dims;
}

std::vector<int64_t> feed_dims(const IoInfo& io, SEXP value, SEXP shape,
                               const std::string& where) {
  std::vector<int64_t> dims = value_dims(io, value, shape, where);
  check_declared(io, dims, where);
  return dims;
}

void check_declared(const IoInfo& io, Dims dims, const std::string& where,
                    size_t from) {
  if (!io.rank_known) return;
  if (dims.size() != io.dims.size()) {
    fail(Failure::input,
         "Input \"%s\" takes a rank-%d tensor of shape %s, but %s has dims "
         "%s (rank %d). Give it the model's shape with dim() or `shape =`: "
         "a vector without dim is rank 1, and `shape = integer()` makes a "
         "length-1 value a scalar.",
         io.name, static_cast<int>(io.dims.size()), io.shape_text(), where,
         dims_text(dims), static_cast<int>(dims.size()));
  }
  for (size_t i = from; i < dims.size(); ++i) {
    if (io.dims[i] >= 0 && io.dims[i] != dims[i]) {
      fail(Failure::input,
           "Input \"%s\" takes shape %s, but dim %d of %s is %s, not %s "
           "(dims %s).",
           io.name, io.shape_text(), static_cast<int>(i + 1), where,
           std::to_string(dims[i]), std::to_string(io.dims[i]),
           dims_text(dims));
    }
  }
}

// A compact or deferred vector (ALTREP) makes its data on first access,
// which can run R code and fail: done here, before any tensor exists.
void materialize(SEXP value) {
  const int type = TYPEOF(value);
  if (ALTREP(value) &&
      (type == REALSXP || type == INTSXP || type == LGLSXP || type == STRSXP)) {
    r::guarded([&] {
      DATAPTR_RO(value);
      return R_NilValue;
    });
  }
}

namespace {

[[noreturn]] void refuse_element_type(const IoInfo& io) {
  fail(Failure::input,
       "Input \"%s\" has element type %s, which tessaly cannot feed.", io.name,
       io.type);
}

Ort::Value tensor_from_r(const Memory& m, const IoInfo& io, SEXP value,
                         Dims dims, const FeedName& where, Rows rows) {
  if (io.kind != ONNX_TYPE_TENSOR) {
    fail(Failure::input, "Input \"%s\" is a %s; tessaly feeds tensors only.",
         io.name, io.type);
  }
  if (is_table(value)) {
    table_rows(io, value, where.value);
    for (R_xlen_t j = 0; j < XLENGTH(value); ++j) {
      materialize(VECTOR_ELT(value, j));
    }
    return visit_element(io.element, [&](auto tag) -> Ort::Value {
      using T = typename decltype(tag)::type;
      if constexpr (std::is_void_v<T>) {
        refuse_element_type(io);
      } else if constexpr (std::is_same_v<T, std::string>) {
        return string_table(m, io, value, dims, where, rows);
      } else {
        return numeric_table<T>(m, io, value, dims, where, rows);
      }
    });
  }
  const bool numeric = (TYPEOF(value) == REALSXP || TYPEOF(value) == INTSXP ||
                        TYPEOF(value) == LGLSXP) &&
                       !Rf_isFactor(value);
  materialize(value);
  return visit_element(io.element, [&](auto tag) -> Ort::Value {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_void_v<T>) {
      refuse_element_type(io);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (TYPEOF(value) != STRSXP && levels_of(value) == R_NilValue) {
        fail(Failure::input,
             "Input \"%s\" has element type string and takes a character "
             "vector or factor, not %s.",
             io.name, r_kind(value));
      }
      return string_tensor(m, io, value, dims, where, rows);
    } else {
      if (!numeric) {
        fail(Failure::input,
             "Input \"%s\" has element type %s and takes numbers (a numeric "
             "or logical vector or array), not %s.",
             io.name, io.type, r_kind(value));
      }
      return numeric_tensor<T>(m, io, value, dims, where, rows);
    }
  });
}

}  // namespace

Ort::Value make_input(const SessionHandle& s, const IoInfo& io, SEXP value,
                      Dims dims, const FeedName& where, InputRoom room,
                      Rows rows) {
  return tensor_from_r(
      Memory{&s.memory_info, input_allocator(s), s.intra_threads, true, room},
      io, value, dims, where, rows);
}

Ort::Value make_tensor(const IoInfo& io, SEXP value, Dims dims,
                       const FeedName& where, int threads) {
  // The default allocator lives as long as the process.
  Ort::AllocatorWithDefaultOptions allocator;
  return tensor_from_r(Memory{nullptr, allocator, threads, false, {}}, io,
                       value, dims, where, {});
}

}  // namespace tessaly
