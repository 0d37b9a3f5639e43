// Batches of rows: cutting them, and binding their outputs (see batches.h).
#include "batches.h"

#include "io.h"
#include "r_api.h"
#include "request.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tessaly {

namespace {

// Runs a model over its rows in pieces and joins the results into whole outputs. A Batch is made
// from a window of rows; cut() is called for each feed and narrows it to the window, then bind()
// takes the outputs of that run. The first bind() allocates outputs for the whole run inside an
// external pointer, the binder, and later calls copy their rows into it until it is full and hands
// its list over. Progress lives in the binder's `state`, which the next Batch reads to insist on
// order. cut_request() and bind_request() do the two halves on plain R lists, without a model.
constexpr double kLargestRow = 9007199254740992.0;  // 2^53

// Rf_install() gives the same symbol for the same text and R never collects symbols, so the tag
// can be kept in a static unprotected and compared by pointer.
SEXP binder_tag() {
  static SEXP tag = Rf_install("tessaly_batches");
  return tag;
}

// A binder's protected value: list(outputs, state), `state` being c(rows
// bound, rows of the first batch, rows in all, the feeds' row they start at).
enum State { kDone, kFirstRows, kRows, kFrom, kStates };

// Gives the binder's list(outputs, state), still owned by the binder. The tag is tested before the
// protected value is read, so another package's external pointer is refused rather than misread.
SEXP binder_parts(SEXP binder) {
  if (TYPEOF(binder) != EXTPTRSXP || R_ExternalPtrTag(binder) != binder_tag()) {
    fail(Failure::bad_argument,
         "`bound` must be NULL or what the batch before returned.");
  }
  SEXP parts = R_ExternalPtrProtected(binder);
  // bind() clears the protected value when it hands the outputs out, so anything but a list of two
  // here means a finished run.
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) != 2) {
    fail(Failure::bad_argument,
         "`bound` has handed out its outputs already: a run in batches "
         "starts again with `bound = NULL`.");
  }
  return parts;
}

// c(first, count), or c(first, count, from, to): whole numbers of 0 or
// more, from a double or integer vector.
std::vector<int64_t> read_rows(SEXP rows) {
  const bool numeric = TYPEOF(rows) == REALSXP || TYPEOF(rows) == INTSXP;
  const R_xlen_t n = numeric ? XLENGTH(rows) : 0;
  std::vector<int64_t> out;
  // A vector of any other length skips the loop and is refused below, so a long one is not walked
  // for nothing.
  for (R_xlen_t i = 0; i < n && (n == 2 || n == 4); ++i) {
    // An integer NA is stored as the smallest int, so it is turned into a double NA here to fail
    // the range test with the others.
    const double v = TYPEOF(rows) == REALSXP
                         ? REAL_RO(rows)[i]
                         : (INTEGER_RO(rows)[i] == NA_INTEGER
                                ? NA_REAL
                                : static_cast<double>(INTEGER_RO(rows)[i]));
    // Written as a negated conjunction because comparisons with NaN are false: NA and NaN fail
    // here too. Up to 2^53 a double holds whole numbers exactly, so the cast loses nothing.
    // Stopping early leaves `out` short, which the size test below reports.
    if (!(v >= 0 && v <= kLargestRow && v == std::trunc(v))) break;
    out.push_back(static_cast<int64_t>(v));
  }
  if (out.size() != static_cast<size_t>(n) || (n != 2 && n != 4)) {
    fail(Failure::bad_argument,
         "`rows` must be c(first, count) or c(first, count, from, to), whole "
         "numbers of 0 or more.");
  }
  return out;
}

// The first dim for an array, the length for a plain vector; NULL therefore has 0 rows, which
// unbindable() has to tell apart from an empty batch.
int64_t rows_of(SEXP value) {
  SEXP dim = Rf_getAttrib(value, R_DimSymbol);
  if (TYPEOF(dim) == INTSXP && XLENGTH(dim) > 0) return INTEGER_RO(dim)[0];
  return Rf_xlength(value);
}

// dims[1], dims[2], ... of a value, and how many elements each row has.
std::vector<int> rest_dims(SEXP value) {
  SEXP dim = Rf_getAttrib(value, R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) == 0) return {};
  return std::vector<int>(INTEGER_RO(dim) + 1, INTEGER_RO(dim) + XLENGTH(dim));
}

// An empty `rest` gives 1, as a plain vector has one element a row; {4, 2} gives 8, and a 0 among
// the dims gives 0, so that copy_rows() has nothing to copy.
int64_t per_row(const std::vector<int>& rest) {
  int64_t n = 1;
  for (int d : rest) n *= d;
  return n;
}

std::string plural_rows(int64_t n) {
  return std::to_string(n) + (n == 1 ? " row" : " rows");
}

// "dims [3, 4]", "length 1", "nothing", as R's messages say them.
std::string extent_text(int64_t rows, const std::vector<int>& rest,
                        bool has_dim) {
  if (!has_dim) return "length " + std::to_string(rows);
  std::vector<int64_t> dims{rows};
  dims.insert(dims.end(), rest.begin(), rest.end());
  return dims_text(dims, "dims [", "]");
}

std::string value_text(SEXP value) {
  if (value == R_NilValue) return "nothing";
  const bool has_dim = Rf_getAttrib(value, R_DimSymbol) != R_NilValue;
  return extent_text(rows_of(value), rest_dims(value), has_dim);
}

// Why a batch's output of `count` rows cannot be bound to `like`, the bound
// output (R_NilValue at the first batch) whose first batch had `first_rows`:
// empty when it can.
std::string unbindable(SEXP value, int64_t count, SEXP like,
                       int64_t first_rows) {
  const std::string batch = "a batch of " + plural_rows(count) + " gave ";
  const int type = TYPEOF(value);
  const bool known = type == REALSXP || type == LGLSXP || type == INTSXP ||
                     type == STRSXP || type == VECSXP;
  // NULL is tested by itself because its row count of 0 would match a batch of 0 rows.
  if (value == R_NilValue || rows_of(value) != count) {
    return batch + value_text(value);
  }
  if (!known || Rf_getAttrib(value, R_NamesSymbol) != R_NilValue) {
    return batch + "a map, which has no rows";
  }
  if (like == R_NilValue) return "";
  const bool has_dim = Rf_getAttrib(value, R_DimSymbol) != R_NilValue;
  const bool like_dim = Rf_getAttrib(like, R_DimSymbol) != R_NilValue;
  // `like` is already sized for the whole run, so its own first dim would mislead; the message
  // takes the first batch's row count from the binder's state instead.
  const std::string first = extent_text(first_rows, rest_dims(like), like_dim);
  // integer64 values are kept in the bits of a double vector, so the type alone would let them mix
  // with real doubles; the class has to agree as well.
  if (type != TYPEOF(like) ||
      Rf_inherits(value, "integer64") != Rf_inherits(like, "integer64")) {
    return batch + Rf_type2char(static_cast<SEXPTYPE>(type)) +
           " values, and the first batch " + Rf_type2char(TYPEOF(like)) +
           " values";
  }
  // First dims are left out of the comparison, since batches may differ in rows; a plain vector
  // and a one-dim array still count as different.
  if (has_dim != like_dim || rest_dims(value) != rest_dims(like)) {
    return batch + value_text(value) + ", and the first batch " + first;
  }
  return "";
}

// Elements [from_first, from_first + count) of every row... of each column:
// for r in [0, rest), `count` elements from offset from_first + r * from_rows
// of `from` to offset to_first + r * to_rows of `to`, both column-major
// arrays (or vectors) of one type with `rest` elements a row. `to` is a
// value made here, which no R code has seen.
void copy_rows(SEXP from, int64_t from_first, int64_t from_rows, SEXP to,
               int64_t to_first, int64_t to_rows, int64_t count, int64_t rest) {
  // Returns before any data pointer is taken, so an empty batch touches neither vector.
  if (count == 0) return;
  const int type = TYPEOF(to);
  if (type == STRSXP || type == VECSXP) {
    // Strings and list elements are pointers the garbage collector tracks, so they go through R's
    // setters one by one; a memcpy would bypass its write barrier.
    for (int64_t r = 0; r < rest; ++r) {
      for (int64_t i = 0; i < count; ++i) {
        const auto a = static_cast<R_xlen_t>(from_first + i + r * from_rows);
        const auto b = static_cast<R_xlen_t>(to_first + i + r * to_rows);
        if (type == STRSXP) {
          SET_STRING_ELT(to, b, STRING_ELT(from, a));
        } else {
          SET_VECTOR_ELT(to, b, VECTOR_ELT(from, a));
        }
      }
    }
    return;
  }
  // Only doubles, integers and logicals get this far from the callers here, and R stores the last
  // two as int.
  const size_t size = type == REALSXP ? sizeof(double) : sizeof(int);
  const char* in = static_cast<const char*>(DATAPTR_RO(from));
  void* data = type == REALSXP  ? static_cast<void*>(REAL(to))
               : type == INTSXP ? static_cast<void*>(INTEGER(to))
                                : static_cast<void*>(LOGICAL(to));
  char* out = static_cast<char*>(data);
  // Column-major order puts a row's elements `rows` apart, so each column is one contiguous run.
  // Binding 2 rows at row 2 of 5: column 0 goes from offset 0 to 2, column 1 from offset 2 to 2 +
  // 5 = 7.
  for (int64_t r = 0; r < rest; ++r) {
    std::memcpy(out + (to_first + r * to_rows) * size,
                in + (from_first + r * from_rows) * size,
                static_cast<size_t>(count) * size);
  }
}

// A new vector of `rows` rows shaped as `like`: its type, its dims after
// the first, and the class and levels that say how to read it (integer64,
// factor). Nothing is copied into it.
SEXP shaped_like(SEXP like, int64_t rows, const std::string& name) {
  SEXP dim = Rf_getAttrib(like, R_DimSymbol);
  const bool has_dim = TYPEOF(dim) == INTSXP && XLENGTH(dim) > 0;
  // R keeps dims as int, while a plain vector may be longer than that, so the limit holds only
  // when there is a dim attribute.
  if (has_dim && rows > std::numeric_limits<int>::max()) {
    fail(Failure::output,
         "Output \"%s\" would have %s rows, more than an R array can hold.",
         name, std::to_string(rows));
  }
  const int64_t n = rows * per_row(rest_dims(like));
  return r::guarded([&] {
    // Numeric contents are unset after this, so the caller must fill every row before R code sees
    // the vector.
    SEXP out = PROTECT(Rf_allocVector(TYPEOF(like), static_cast<R_xlen_t>(n)));
    if (has_dim) {
      // The dims are duplicated because writing the row count into `like`'s own attribute would
      // change the shape of `like`.
      SEXP d = PROTECT(Rf_duplicate(dim));
      INTEGER(d)[0] = static_cast<int>(rows);
      Rf_setAttrib(out, R_DimSymbol, d);
      UNPROTECT(1);
    }
    // Names and dimnames are not carried over: they belong to the rows of `like`, not to those of
    // the new vector.
    Rf_setAttrib(out, R_ClassSymbol, Rf_getAttrib(like, R_ClassSymbol));
    Rf_setAttrib(out, R_LevelsSymbol, Rf_getAttrib(like, R_LevelsSymbol));
    UNPROTECT(1);
    return out;
  });
}

// Gives c(output name, reason) as a character vector instead of raising an error. bind_request()
// recognises a refusal by that type, since outputs and binders are never bare character vectors.
// `name` is a single string element, not a vector.
SEXP refusal(SEXP name, const std::string& why) {
  return r::guarded([&] {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(out, 0, name);
    SET_STRING_ELT(out, 1, Rf_mkCharCE(why.c_str(), CE_UTF8));
    UNPROTECT(1);
    return out;
  });
}

std::string name_at(SEXP names, R_xlen_t i);

// A protected value that can be replaced: PROTECT_WITH_INDEX's slot, given
// back when it goes.
class Held {
 public:
  // The index stays valid only while this slot is on R's protection stack, so a Held has to live
  // in a scope and not be kept beyond it.
  explicit Held(SEXP value) : value_(value) {
    PROTECT_WITH_INDEX(value, &index_);
  }
  // Pops whatever is on top of the stack, so protections made after this one must be gone by now;
  // C++'s reverse order of destruction sees to that for a Held and shields in one scope.
  ~Held() { UNPROTECT(1); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held& operator=(SEXP value) {
    // Reuses the same slot, so replacing the value in a loop does not deepen the stack. The old
    // value loses its protection here, and the new one must not have been exposed to an allocation
    // before this.
    REPROTECT(value, index_);
    value_ = value;
    return *this;
  }
  operator SEXP() const { return value_; }  // NOLINT: it stands for it

 private:
  SEXP value_;
  PROTECT_INDEX index_;
};

// A binder for `outputs`, a first batch of `count` rows of `total` from the
// feeds' row `from`: each output made for every row, nothing bound yet.
SEXP new_binder(SEXP outputs, int64_t count, int64_t total, int64_t from) {
  const R_xlen_t n = XLENGTH(outputs);
  SEXP names = Rf_getAttrib(outputs, R_NamesSymbol);
  // The list is shielded before it is filled, because each shaped_like() allocates and may set off
  // a collection.
  Rcpp::Shield<SEXP> made(r::alloc(VECSXP, n));
  for (R_xlen_t k = 0; k < n; ++k) {
    SET_VECTOR_ELT(
        made, k, shaped_like(VECTOR_ELT(outputs, k), total, name_at(names, k)));
  }
  r::set_attr(made, R_NamesSymbol, names);
  Rcpp::Shield<SEXP> state(r::alloc(REALSXP, kStates));
  // Row counts are kept as doubles because an R integer stops at 2^31 - 1.
  REAL(state)[kDone] = 0;
  REAL(state)[kFirstRows] = static_cast<double>(count);
  REAL(state)[kRows] = static_cast<double>(total);
  REAL(state)[kFrom] = static_cast<double>(from);
  Rcpp::Shield<SEXP> held(r::alloc(VECSXP, 2));
  SET_VECTOR_ELT(held, 0, made);
  SET_VECTOR_ELT(held, 1, state);
  // The pointer's address is null, as the binder wraps no C++ object; the list sits in its
  // protected slot, which keeps outputs and state alive as long as the binder.
  return r::guarded(
      [&] { return R_MakeExternalPtr(nullptr, binder_tag(), held); });
}

std::string name_at(SEXP names, R_xlen_t i) {
  return TYPEOF(names) == STRSXP ? r::utf8_of(STRING_ELT(names, i))
                                 : std::string();
}

}  // namespace

// Rows are counted from 0 and the run is [from_, to_), while messages count from 1. For a run of
// rows 100 to 110 in fours, the batches are c(100, 4), c(104, 4) and c(108, 2). `bound` is kept as
// it is, unprotected, so the caller must keep it alive.
Batch::Batch(SEXP rows, SEXP bound) : bound_(bound) {
  const std::vector<int64_t> given = read_rows(rows);
  first_ = given[0];
  count_ = given[1];
  if (given.size() == 4) {
    from_ = given[2];
    to_ = given[3];
  }
  if (bound != R_NilValue) {
    const double* state = REAL_RO(VECTOR_ELT(binder_parts(bound), 1));
    const int64_t from = static_cast<int64_t>(state[kFrom]);
    const int64_t to = from + static_cast<int64_t>(state[kRows]);
    // The binder's outputs were sized for its own run, so the binder decides; a window given again
    // has only to agree with it.
    if (given.size() == 4 && (from_ != from || to_ != to)) {
      fail(Failure::bad_argument, "`bound` binds rows %s to %s, not %s to %s.",
           std::to_string(from + 1), std::to_string(to),
           std::to_string(from_ + 1), std::to_string(to_));
    }
    from_ = from;
    to_ = to;
    // kDone counts from the start of the run, not of the feeds: with `from` 100 and 4 rows bound,
    // the next batch has to start at row 104.
    const int64_t next = from + static_cast<int64_t>(state[kDone]);
    if (first_ != next) {
      fail(Failure::bad_argument,
           "The batches of a run come in order: this one starts at row %s, "
           "not %s.",
           std::to_string(first_ + 1), std::to_string(next + 1));
    }
  } else if (first_ != from_) {
    fail(Failure::bad_argument,
         "The first batch of a run starts at its first row, %s, not %s.",
         std::to_string(from_ + 1), std::to_string(first_ + 1));
  }
}

// A negative `total` means not known yet: the first cut() then fills in both total_ and to_. Order
// is not checked here, so the caller has to pass batches in sequence.
Batch::Batch(int64_t first, int64_t count, int64_t total, SEXP bound)
    : first_(first), count_(count), total_(total), to_(total), bound_(bound) {}

// Rewrites dims[0] to the batch's row count and gives the window to read from the value. An empty
// Rows means the value is used whole. Call it for the feeds before bind(), which needs the end of
// the run that may be learned here.
Rows Batch::cut(const IoInfo& io, std::vector<int64_t>& dims,
                const std::string& where) {
  // A scalar counts as one row, so it passes beside other inputs only when they have one row too.
  const int64_t rows = dims.empty() ? 1 : dims[0];
  if (total_ < 0) total_ = rows;
  if (rows != total_) {
    fail(Failure::bad_argument,
         "Every input must have the same number of rows (first dim) to run "
         "in batches: %s has %s, the others %s.",
         where, std::to_string(rows), std::to_string(total_));
  }
  if (to_ < 0) to_ = total_;
  // Both ends are checked, as a run may cover only part of the feeds: the batch must lie within
  // the run, and the run within the feeds. This is what keeps later reads inside the value.
  if (first_ + count_ > to_ || to_ > total_) {
    fail(Failure::bad_argument,
         "A batch of %s from row %s goes past the %s of %s, or of its run.",
         plural_rows(count_), std::to_string(first_ + 1), plural_rows(total_),
         where);
  }
  if (dims.empty()) {
    if (count_ != 1) {
      fail(Failure::bad_argument, "%s is a scalar, which has no rows to cut.",
           where);
    }
    return {};
  }
  dims[0] = count_;
  // A free first dim is declared as -1 and takes any batch; only a fixed one has to equal the
  // batch's rows. With 8 declared, a last batch of 3 is refused.
  if (io.rank_known && !io.dims.empty() && io.dims[0] >= 0 &&
      io.dims[0] != count_) {
    fail(Failure::input,
         "Input \"%s\" takes shape %s, its first dim fixed at %s, but a "
         "batch of %s has %s: run it with batch_size = %s, on a multiple of "
         "%s.",
         io.name, io.shape_text(), std::to_string(io.dims[0]), where,
         plural_rows(count_), std::to_string(io.dims[0]),
         plural_rows(io.dims[0]));
  }
  // The window covers the whole value, so there is nothing to cut. The declared shape has been
  // checked by then all the same.
  if (first_ == 0 && count_ == total_) return {};
  return Rows{first_, total_};
}

// Gives one of four things: a refusal, the outputs themselves when one batch is the whole run, the
// binder while rows are still to come, or the finished list. The result is unprotected on return.
SEXP Batch::bind(SEXP outputs) {
  if (to_ < 0) {
    fail(Failure::bad_argument, "A batch is cut from the feeds; this one has "
                                "none.");
  }
  const int64_t rows = to_ - from_;
  const R_xlen_t n = XLENGTH(outputs);
  SEXP names = Rf_getAttrib(outputs, R_NamesSymbol);
  SEXP parts = bound_ == R_NilValue ? R_NilValue : binder_parts(bound_);
  SEXP bound = parts == R_NilValue ? R_NilValue : VECTOR_ELT(parts, 0);
  const int64_t first_rows =
      parts == R_NilValue
          ? count_
          : static_cast<int64_t>(REAL(VECTOR_ELT(parts, 1))[kFirstRows]);
  if (bound != R_NilValue && XLENGTH(bound) != n) {
    fail(Failure::bad_argument,
         "Every batch of a run gives the same outputs: this one gives %d, the "
         "first %d.",
         static_cast<int>(n), static_cast<int>(XLENGTH(bound)));
  }
  // Every output is checked before any is written.
  for (R_xlen_t k = 0; k < n; ++k) {
    const std::string why = unbindable(
        VECTOR_ELT(outputs, k), count_,
        bound == R_NilValue ? R_NilValue : VECTOR_ELT(bound, k), first_rows);
    // The binder has not been touched yet, so a refusal leaves its outputs and row count as they
    // were.
    if (!why.empty()) return refusal(STRING_ELT(names, k), why);
  }
  // A batch of every row is the run itself.
  if (bound == R_NilValue && count_ == rows) return outputs;

  Held binder(bound_);
  if (bound == R_NilValue) {
    binder = new_binder(outputs, count_, rows, from_);
    // `parts` and `bound` now point into the new binder, which `binder` protects; they need no
    // protection of their own.
    parts = R_ExternalPtrProtected(binder);
    bound = VECTOR_ELT(parts, 0);
  }
  for (R_xlen_t k = 0; k < n; ++k) {
    SEXP value = VECTOR_ELT(outputs, k);
    SEXP into = VECTOR_ELT(bound, k);
    // The outputs begin at the run's first row, not the feeds': in a run from row 100, the batch
    // at row 104 is written from row 4.
    copy_rows(value, 0, count_, into, first_ - from_, rows, count_,
              per_row(rest_dims(value)));
  }
  double* state = REAL(VECTOR_ELT(parts, 1));
  // Advanced only after all outputs are copied. The state is changed in place, so the binder
  // returned is the same object that was passed in, now further on.
  state[kDone] += static_cast<double>(count_);
  if (static_cast<int64_t>(state[kDone]) < rows) return binder;
  // Handed out whole: the binder holds nothing more.
  Rcpp::Shield<SEXP> done(bound);
  // The binder was what kept the list alive, so the shield on it has to be in place before this.
  // Clearing the slot also makes binder_parts() refuse the binder from now on, so the outputs
  // cannot be written to once R has them.
  R_SetExternalPtrProtected(binder, R_NilValue);
  return done;
}

// `request` is list(feeds, c(first, count)). One Batch serves all the feeds, so the first sets the
// row count the others must match.
SEXP cut_request(SEXP request) {
  if (TYPEOF(VECTOR_ELT(request, 0)) != VECSXP) {
    refuse_request("cut", "its feeds are not a list");
  }
  SEXP feeds = VECTOR_ELT(request, 0);
  const std::vector<int64_t> window = read_rows(VECTOR_ELT(request, 1));
  if (window.size() != 2) refuse_request("cut", "its rows are not two");
  Batch batch(window[0], window[1], -1, R_NilValue);
  const R_xlen_t n = XLENGTH(feeds);
  Rcpp::Shield<SEXP> out(r::alloc(VECSXP, n));
  r::set_attr(out, R_NamesSymbol, Rf_getAttrib(feeds, R_NamesSymbol));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP value = VECTOR_ELT(feeds, i);
    const std::string where = "x[[" + std::to_string(i + 1) + "]]";
    const bool table = is_table(value);
    // A data frame's rows are its columns' elements.
    std::vector<int64_t> dims{
        table ? (XLENGTH(value) > 0 ? Rf_xlength(VECTOR_ELT(value, 0)) : 0)
              : rows_of(value)};
    // An empty IoInfo declares no shape, so only the row counts and the window are checked.
    const Rows rows = batch.cut(IoInfo{}, dims, where);
    // A total of 0 marks a value used whole, whose dims[0] is then its full row count. For 10
    // rows, a window c(4, 3) gives first 4, count 3, total 10; a window c(0, 10) gives 0, 10, 10.
    // Either way the rows are copied.
    const int64_t first = rows.total == 0 ? 0 : rows.first;
    const int64_t count = dims[0];
    const int64_t total = rows.total == 0 ? count : rows.total;
    auto cut_one = [&](SEXP from) -> SEXP {
      const int type = TYPEOF(from);
      // The row count is tested for each column, as the frame's count came from its first column
      // alone and copy_rows() reads `total` rows from them all.
      if (!(type == REALSXP || type == INTSXP || type == LGLSXP ||
            type == STRSXP) ||
          rows_of(from) != total) {
        fail(Failure::input,
             "%s must be an array, a vector or a data frame of vectors of %s "
             "to be cut into batches.",
             where, plural_rows(total));
      }
      // A compact vector such as 1:10 may be expanded when its data is first asked for, which
      // allocates and can raise an R error. That happens here, inside the protected region, before
      // copy_rows() asks again outside one.
      r::guarded([&] {
        DATAPTR_RO(from);
        return R_NilValue;
      });
      Rcpp::Shield<SEXP> part(shaped_like(from, count, where));
      copy_rows(from, first, total, part, 0, count, count,
                per_row(rest_dims(from)));
      // The shield ends with the return, so callers store the part in a protected list at once,
      // with no allocation between.
      return part;
    };
    if (!table) {
      SET_VECTOR_ELT(out, i, cut_one(value));
      continue;
    }
    const R_xlen_t columns = XLENGTH(value);
    Rcpp::Shield<SEXP> frame(r::alloc(VECSXP, columns));
    for (R_xlen_t j = 0; j < columns; ++j) {
      SET_VECTOR_ELT(frame, j, cut_one(VECTOR_ELT(value, j)));
    }
    Rcpp::Shield<SEXP> row_names(r::alloc(INTSXP, 2));
    // R's compact form of automatic row names is c(NA, -n), so c(NA, -3) stands for 1 to 3. The
    // cut frame is numbered afresh, whatever row names it had.
    INTEGER(row_names)[0] = NA_INTEGER;
    INTEGER(row_names)[1] = -static_cast<int>(count);
    r::set_attr(frame, R_NamesSymbol, Rf_getAttrib(value, R_NamesSymbol));
    r::set_attr(frame, R_RowNamesSymbol, row_names);
    r::set_attr(frame, R_ClassSymbol, Rf_getAttrib(value, R_ClassSymbol));
    SET_VECTOR_ELT(out, i, frame);
  }
  return out;
}

// `request` is list(parts, rows), with one row count for each part. The counts are checked and
// summed before any binding, because the first bind() allocates outputs for the total.
SEXP bind_request(SEXP request) {
  SEXP parts = VECTOR_ELT(request, 0);
  SEXP rows = VECTOR_ELT(request, 1);
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) == 0 ||
      TYPEOF(rows) != REALSXP || XLENGTH(rows) != XLENGTH(parts)) {
    refuse_request("bind", "its parts are not a list of as many parts as "
                           "rows");
  }
  int64_t total = 0;
  for (R_xlen_t i = 0; i < XLENGTH(rows); ++i) {
    const double v = REAL_RO(rows)[i];
    if (!(v >= 0 && v <= kLargestRow && v == std::trunc(v)) ||
        TYPEOF(VECTOR_ELT(parts, i)) != VECSXP) {
      refuse_request("bind", "its parts are not lists of outputs, each of a "
                             "whole number of rows");
    }
    total += static_cast<int64_t>(v);
  }
  // Holds the binder between rounds, as each Batch keeps only a bare pointer to it.
  Held bound(R_NilValue);
  int64_t first = 0;
  for (R_xlen_t i = 0; i < XLENGTH(parts); ++i) {
    const int64_t count = static_cast<int64_t>(REAL_RO(rows)[i]);
    // `first` is the sum of the counts so far, which supplies the order this constructor leaves to
    // its caller: counts 4, 4 and 2 start at 0, 4 and 8.
    Batch batch(first, count, total, bound);
    bound = batch.bind(VECTOR_ELT(parts, i));
    if (TYPEOF(bound) == STRSXP) break;  // a refusal
    first += count;
  }
  return bound;
}

}  // namespace tessaly
