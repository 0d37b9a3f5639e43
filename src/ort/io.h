// Moving values between R and the runtime: feed.cpp makes input tensors from
// R values, fetch.cpp turns the runtime's outputs into R values.
#ifndef TESSALY_ORT_IO_H
#define TESSALY_ORT_IO_H

#include "handles.h"
#include "reorder.h"

#include <string>
#include <vector>

namespace tessaly {

// How messages name a value fed to an input and its elements, as R indexes
// them: `x[["ids"]]` and `x[["ids"]][1, 5]`. A value made from a data frame
// (one of its columns, or the whole frame as one table) names its elements
// by the frame's rows and columns, `newdata[4, "city"]` or `newdata[4, 2]`:
// `rows`, when it is an integer vector, gives the frame's row for each of
// the value's, as when rows with missing values were left out.
struct FeedName {
  std::string value;   // the value as a whole
  std::string frame;   // the data frame it was made of, or empty
  std::string column;  // its column there; empty for the whole frame
  SEXP rows = R_NilValue;

  // NOLINT: a plain value is named by its name alone
  FeedName(std::string whole) : value(std::move(whole)) {}  // NOLINT
  FeedName(const char* whole) : value(whole) {}             // NOLINT

  // Element i (from 0, in R's order) of `x`, the value.
  std::string element(SEXP x, R_xlen_t i) const;
};

// The dims `value` feeds input `io` with: `shape` when it is given (an
// integer vector; R_NilValue otherwise), else dim(value), else length(value)
// as a vector, or a scalar where the input is declared rank 0 and the value
// has length 1. The dims must fit the value and the model's declared shape;
// `where` names the value in messages ("data", "x$ids").
std::vector<int64_t> feed_dims(const IoInfo& io, SEXP value, SEXP shape,
                               const std::string& where);

// The same dims, checked against the value but not against the model: a
// batch checks its own (see batches.h). A data frame (is_table()) is one
// table of its columns side by side, [rows, columns] unless `shape` says
// otherwise with its rows first.
std::vector<int64_t> value_dims(const IoInfo& io, SEXP value, SEXP shape,
                                const std::string& where);
bool is_table(SEXP value);

// Checks dims against what the model declares for `io`: their rank, and each
// dim from dim `from` (counting from 0) on.
void check_declared(const IoInfo& io, Dims dims, const std::string& where,
                    size_t from = 0);

// Memory of the caller's for a small input's values, which the tensor uses
// instead of the session's arena when they fit: it must outlive the tensor.
struct InputRoom {
  void* data = nullptr;
  size_t bytes = 0;
};

// A tensor for input `io` holding `value` laid out row-major, or `rows` of
// it (dims[0] of them; see reorder.h), read where they lie. Doubles that
// need no re-ordering are lent to the runtime in R's own memory, so `value`
// must outlive the tensor. A factor feeds a string input by its labels.
Ort::Value make_input(const SessionHandle& s, const IoInfo& io, SEXP value,
                      Dims dims, const FeedName& where, InputRoom room = {},
                      Rows rows = {});

// The same tensor in memory of its own from the runtime's default
// allocator, which lives as long as the process: fit to outlive the run and
// the session, as a value does, or an output the runtime makes as a view of
// this input (Identity, Reshape). Converted on up to `threads` threads.
Ort::Value make_tensor(const IoInfo& io, SEXP value, Dims dims,
                       const FeedName& where, int threads);

// An output as an R value: tensors as arrays, sequences as lists, maps as
// named vectors. 64-bit integers a double cannot hold are an error unless
// `integer64` asks for bit64's integer64 class. Large float outputs are
// converted on up to `threads` threads.
SEXP fetch_output(const Ort::Value& value, const std::string& name,
                  bool integer64, int threads = 1);

}  // namespace tessaly

#endif
