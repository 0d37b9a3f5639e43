// Input tensors from R values.
//
// R arrays are column-major and ONNX tensors row-major: each value is
// converted to the input's element type and re-ordered in one pass. A value
// the element type cannot hold is an error naming the input and the first
// such position in R's order; nothing is cast silently.
#include "elements.h"
#include "io.h"
#include "reorder.h"
#include "rvalue.h"
#include "text.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tessaly {

namespace {

bool is_integer64(SEXP value) {
  return TYPEOF(value) == REALSXP && Rf_inherits(value, "integer64");
}

const char* r_kind(SEXP value) {
  if (is_integer64(value)) return "an integer64 vector";
  switch (TYPEOF(value)) {
    case REALSXP: case INTSXP: return "a numeric vector";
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
  std::memcpy(&v, REAL(value) + i, sizeof v);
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
      return Element<T>::from_double(REAL(value)[i], out);
    }
    const int v = TYPEOF(value) == INTSXP ? INTEGER(value)[i]
                                          : LOGICAL(value)[i];
    return Element<T>::from_double(v == NA_INTEGER ? NA_REAL : v, out);
  }
  std::string describe(R_xlen_t i) const {
    if (int64) {
      const int64_t v = integer64_at(value, i);
      return v == kInteger64Na ? "NA" : std::to_string(v);
    }
    if (TYPEOF(value) == REALSXP) return describe_double(REAL(value)[i]);
    const int v = TYPEOF(value) == INTSXP ? INTEGER(value)[i]
                                          : LOGICAL(value)[i];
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

std::string dims_text(Dims dims) {
  return r_dims(std::vector<int64_t>(dims.begin(), dims.end()));
}

// Where element `i` (from 0, in R's order) of `value` is, as R indexes it:
// {9} for a vector, {1, 5} for an array, so that `x[1, 5]` finds it.
std::vector<long long> r_index(SEXP value, R_xlen_t i) {
  SEXP dim = Rf_getAttrib(value, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) < 2) return {i + 1};
  std::vector<long long> index;
  const int* d = INTEGER(dim);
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

bool needs_reorder(Dims dims) {
  int above_one = 0;
  for (int64_t d : dims) above_one += d > 1;
  return above_one > 1;
}

template <typename T>
Ort::Value numeric_tensor(const Memory& m, const IoInfo& io, SEXP value,
                          Dims dims, const FeedName& where) {
  const R_xlen_t n = XLENGTH(value);
  const bool int64 = is_integer64(value);
  const bool doubles = TYPEOF(value) == REALSXP && !int64;
  if constexpr (std::is_same_v<T, double>) {
    if (m.lend && doubles && n > 0 && !needs_reorder(dims)) {
      // The runtime only reads its inputs, so R's own memory serves.
      return Ort::Value::CreateTensor<double>(
          *m.info, REAL(value), static_cast<size_t>(n), dims.data(),
          dims.size());
    }
  }
  // A few values go in the caller's room: making a tensor on memory it is
  // given costs the runtime much less than taking memory from the arena.
  const size_t bytes = static_cast<size_t>(n) * sizeof(T);
  Ort::Value tensor =
      n > 0 && bytes <= m.room.bytes
          ? Ort::Value::CreateTensor(*m.info, m.room.data, bytes,
                                     dims.data(), dims.size(), io.element)
          : Ort::Value::CreateTensor(m.allocator, dims.data(), dims.size(),
                                     io.element);
  T* out = tensor.GetTensorMutableData<T>();
  const FromR<T> from{value, int64};
  bool ok = true;
  if constexpr (std::is_same_v<T, float>) {
    if (doubles) {
      ok = reorder_to_float(REAL(value), out, dims, m.threads);
    } else {
      reorder(dims, [&](int64_t col, int64_t row) { ok &= from(col, out[row]); });
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if (doubles) {
      const double* in = REAL(value);
      reorder(dims, [&](int64_t col, int64_t row) { out[row] = in[col]; });
    } else {
      reorder(dims, [&](int64_t col, int64_t row) { ok &= from(col, out[row]); });
    }
  } else {
    reorder(dims, [&](int64_t col, int64_t row) { ok &= from(col, out[row]); });
  }
  if (!ok) {
    for (R_xlen_t i = 0; i < n; ++i) {
      T held{};
      if (!from(i, held)) {
        fail(Failure::input,
             "Input \"%s\" has element type %s, which cannot hold %s = %s. "
             "Nothing is cast silently: %s.",
             io.name, io.type, where.element(value, i), from.describe(i),
             Element<T>::takes);
      }
    }
  }
  return tensor;
}

// Why text `s` (element i of `value`) cannot feed input `io`, and what to
// do about it.
[[noreturn]] void refuse_text(const IoInfo& io, const FeedName& where,
                              SEXP value, R_xlen_t i, SEXP s,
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
       io.name, where.element(value, i), why, shown_bytes(s), fix);
}

Ort::Value string_tensor(const Memory& m, const IoInfo& io, SEXP value,
                         Dims dims, const FeedName& where) {
  const R_xlen_t n = XLENGTH(value);
  // Each text as UTF-8, in R's order, so that the first text refused is the
  // first in R's order too.
  Utf8Texts utf8;
  std::vector<const char*> in_r_order(static_cast<size_t>(n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP text = STRING_ELT(value, i);
    if (text == NA_STRING) {
      fail(Failure::input,
           "Input \"%s\" has element type string, which cannot hold %s = NA. "
           "Replace missing texts with a value the model knows.",
           io.name, where.element(value, i));
    }
    TextProblem problem;
    in_r_order[static_cast<size_t>(i)] = utf8.text(text, problem);
    if (problem != TextProblem::none) {
      refuse_text(io, where, value, i, text, problem);
    }
  }
  std::vector<const char*> texts(static_cast<size_t>(n));
  reorder(dims, [&](int64_t col, int64_t row) {
    texts[row] = in_r_order[col];
  });
  Ort::Value tensor = Ort::Value::CreateTensor(
      m.allocator, dims.data(), dims.size(),
      ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING);
  tensor.FillStringTensor(texts.data(), texts.size());
  return tensor;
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
      index[0] = INTEGER(rows)[index[0] - 1];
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

std::vector<int64_t> feed_dims(const IoInfo& io, SEXP value, SEXP shape,
                               const std::string& where) {
  const R_xlen_t n = XLENGTH(value);
  std::vector<int64_t> dims;
  SEXP given = shape != R_NilValue ? shape : Rf_getAttrib(value, R_DimSymbol);
  if (TYPEOF(given) == INTSXP) {
    const int* d = INTEGER(given);
    dims.assign(d, d + XLENGTH(given));
  } else if (!(io.rank_known && io.dims.empty() && n == 1)) {
    dims.assign(1, n);
  }
  int64_t product = 1;
  bool overflow = false;
  for (int64_t d : dims) {
    if (d < 0 || d == NA_INTEGER) {
      fail(Failure::bad_argument, "The dims of %s must be 0 or more, not %s.",
           where, r_dims(dims));
    }
    overflow = overflow || __builtin_mul_overflow(product, d, &product);
  }
  if (overflow || product != static_cast<int64_t>(n)) {
    fail(Failure::bad_argument,
         "length(%s) is %s but prod(shape) is %s for shape %s; they must be "
         "equal.",
         where, std::to_string(static_cast<long long>(n)),
         overflow ? std::string("too large") : std::to_string(product),
         r_dims(dims));
  }
  check_declared(io, dims, where);
  return dims;
}

void check_declared(const IoInfo& io, Dims dims, const std::string& where) {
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
  for (size_t i = 0; i < dims.size(); ++i) {
    if (io.dims[i] >= 0 && io.dims[i] != dims[i]) {
      fail(Failure::input,
           "Input \"%s\" takes shape %s, but dim %d of %s is %s, not %s "
           "(dims %s).",
           io.name, io.shape_text(), static_cast<int>(i + 1), where,
           std::to_string(dims[i]), std::to_string(io.dims[i]), dims_text(dims));
    }
  }
}

namespace {

Ort::Value tensor_from_r(const Memory& m, const IoInfo& io, SEXP value,
                         Dims dims, const FeedName& where) {
  if (io.kind != ONNX_TYPE_TENSOR) {
    fail(Failure::input, "Input \"%s\" is a %s; tessaly feeds tensors only.",
         io.name, io.type);
  }
  const bool numeric = TYPEOF(value) == REALSXP || TYPEOF(value) == INTSXP ||
                       TYPEOF(value) == LGLSXP;
  // A compact or deferred vector (ALTREP) makes its data on first access,
  // which can run R code and fail: done here, before any tensor exists.
  if (ALTREP(value) && (numeric || TYPEOF(value) == STRSXP)) {
    r::guarded([&] {
      DATAPTR_RO(value);
      return R_NilValue;
    });
  }
  return visit_element(io.element, [&](auto tag) -> Ort::Value {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_void_v<T>) {
      fail(Failure::input,
           "Input \"%s\" has element type %s, which tessaly cannot feed.",
           io.name, io.type);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (TYPEOF(value) != STRSXP) {
        fail(Failure::input,
             "Input \"%s\" has element type string and takes a character "
             "vector or factor, not %s.",
             io.name, r_kind(value));
      }
      return string_tensor(m, io, value, dims, where);
    } else {
      if (!numeric) {
        fail(Failure::input,
             "Input \"%s\" has element type %s and takes numbers (a numeric "
             "or logical vector or array), not %s.",
             io.name, io.type, r_kind(value));
      }
      return numeric_tensor<T>(m, io, value, dims, where);
    }
  });
}

}  // namespace

Ort::Value make_input(const SessionHandle& s, const IoInfo& io, SEXP value,
                      Dims dims, const FeedName& where, InputRoom room) {
  return tensor_from_r(
      Memory{&s.memory_info, input_allocator(s), s.intra_threads, true, room},
      io, value, dims, where);
}

Ort::Value make_tensor(const IoInfo& io, SEXP value, Dims dims,
                       const FeedName& where, int threads) {
  // The default allocator lives as long as the process.
  Ort::AllocatorWithDefaultOptions allocator;
  return tensor_from_r(Memory{nullptr, allocator, threads, false, {}}, io,
                       value, dims, where);
}

}  // namespace tessaly
