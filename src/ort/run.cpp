// Running a session on R data: the one-array run, and run requests
// (request.h). Everything in a request is checked here as strictly as a
// converted argument. Names cross as UTF-8 both ways. Every output is a new
// R value: nothing R holds is written into.
#include "run.h"

#include "../ort_operations.h"
#include "batches.h"
#include "interrupt.h"
#include "io.h"
#include "r_api.h"
#include "request.h"
#include "run_options.h"
#include "value.h"

#include <R_ext/GraphicsEngine.h>  // R_interrupts_suspended

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <unordered_set>

using tessaly::Failure;
using tessaly::IoInfo;
using tessaly::SessionHandle;
using tessaly::fail;
namespace r = tessaly::r;

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) {
    text += (text.empty() ? "\"" : ", \"") + n + "\"";
  }
  return text.empty() ? std::string("none") : text;
}

// Where `name` is among the model's inputs or outputs; an unknown input is
// an input error and an unknown output a bad argument, whichever way the
// run was asked for.
size_t io_index(const std::vector<std::string>& names, const std::string& name,
                const char* what) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  fail(std::strcmp(what, "input") == 0 ? Failure::input : Failure::bad_argument,
       "The model has no %s named \"%s\". Its %ss are: %s.", what, name, what,
       quoted_list(names));
}

// A name given from R, as UTF-8: names marked as bytes have no text to
// match a model's names with.
std::string name_text(SEXP name, const char* what) {
  if (Rf_getCharCE(name) == CE_BYTES) {
    fail(Failure::bad_argument,
         "%s names must be text, but one is marked as bytes. Give it an "
         "encoding with Encoding() or iconv().",
         what);
  }
  return r::utf8_of(name);
}

// "input_ids (int64 [batch, sequence])", one per input, for messages.
std::string described(const std::vector<const IoInfo*>& infos) {
  std::string text;
  for (const IoInfo* io : infos) {
    if (!text.empty()) text += ", ";
    text += "\"" + io->name + "\" (" + io->type;
    if (io->kind == ONNX_TYPE_TENSOR) text += " " + io->shape_text();
    text += ")";
  }
  return text;
}

// `shape` as tensor dims, into `dims` (room for shape.size()), checked
// against the data's length.
void checked_dims(const std::vector<int>& shape, R_xlen_t length,
                  int64_t* dims) {
  int64_t product = 1;
  bool overflow = false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0) {
      fail(Failure::bad_argument,
           "`shape` must hold dims of 0 or more, but element %d is %s.",
           static_cast<int>(i + 1),
           shape[i] == NA_INTEGER ? std::string("NA")
                                  : std::to_string(shape[i]));
    }
    dims[i] = shape[i];
    overflow = overflow ||
               __builtin_mul_overflow(product, int64_t{shape[i]}, &product);
  }
  if (overflow || product != static_cast<int64_t>(length)) {
    fail(Failure::bad_argument,
         "length(data) is %s but prod(shape) is %s for shape %s; they must be "
         "equal.",
         std::to_string(static_cast<long long>(length)),
         overflow ? std::string("too large") : std::to_string(product),
         tessaly::dims_text(tessaly::Dims(dims, shape.size())));
  }
}

// Runs the session with `options` (the session's own, or a run's), filling
// `results` (n_out empty values) with the outputs. The arrays are the
// caller's, so that a run of one input and one output allocates nothing
// here.
void run(SessionHandle& s, Ort::RunOptions& options,
         const char* const* input_names, const Ort::Value* inputs, size_t n_in,
         const char* const* output_names, Ort::Value* results, size_t n_out) {
  std::string problem;
  bool interrupted;
  {
    tessaly::InterruptWatch watch(options);
    try {
      s.session.Run(options, input_names, inputs, n_in, output_names, results,
                    n_out);
    } catch (const Ort::Exception& e) {
      problem = e.what();
    }
    interrupted = watch.terminated();
  }
  // R's own interrupt, raised by the routine's shell once all is undone.
  if (interrupted) throw Rcpp::internal::InterruptedException();
  if (!problem.empty()) {
    // The runtime's arena and its allocator say so when memory runs out.
    if (problem.find("Failed to allocate memory") != std::string::npos) {
      while (!problem.empty() &&
             std::isspace(static_cast<unsigned char>(problem.back()))) {
        problem.pop_back();
      }
      problem += ". The runtime ran out of memory: run on smaller batches "
                 "with ort_run_batches(), or free memory.";
    }
    fail(Failure::run, "ONNX Runtime could not run the model '%s': %s", s.label,
         problem);
  }
}

// Whether a checked request has an optional field, NULL as it may be.
bool has_field(SEXP request, const char* name) {
  return tessaly::r::index_of(request, name, 5) >= 0;
}

// An optional field of a checked request, or NULL.
SEXP optional_field(SEXP request, const char* name) {
  const R_xlen_t i = tessaly::r::index_of(request, name, 5);
  return i < 0 ? R_NilValue : VECTOR_ELT(request, i);
}

std::string feed_label(const std::string& name) {
  return "x[[\"" + name + "\"]]";
}

// The names messages give the feeds. A request's `frame`, for feeds made
// of a data frame, is list(name = <the frame's name as the caller wrote
// it>, columns = <for each feed, the column it is, or NA for the whole frame
// as one table>, rows = <NULL, or the frame's row for each row of the
// feeds>), its texts UTF-8.
// `inputs` holds the input each feed goes to.
std::vector<tessaly::FeedName> frame_names(
    SEXP frame, const std::vector<const IoInfo*>& inputs) {
  const R_xlen_t n = static_cast<R_xlen_t>(inputs.size());
  std::vector<tessaly::FeedName> names;
  for (const IoInfo* io : inputs) names.emplace_back(feed_label(io->name));
  if (frame == R_NilValue) return names;
  SEXP labels = Rf_getAttrib(frame, R_NamesSymbol);
  SEXP name = XLENGTH(frame) == 3 ? VECTOR_ELT(frame, 0) : R_NilValue;
  SEXP columns = XLENGTH(frame) == 3 ? VECTOR_ELT(frame, 1) : R_NilValue;
  SEXP rows = XLENGTH(frame) == 3 ? VECTOR_ELT(frame, 2) : R_NilValue;
  if (TYPEOF(frame) != VECSXP || TYPEOF(labels) != STRSXP ||
      TYPEOF(name) != STRSXP || XLENGTH(name) != 1 ||
      STRING_ELT(name, 0) == NA_STRING || TYPEOF(columns) != STRSXP ||
      XLENGTH(columns) != n || (rows != R_NilValue && TYPEOF(rows) != INTSXP)) {
    fail(Failure::bad_argument,
         "A run request's `frame` is NULL or list(name, columns, rows): a "
         "string, one column name (or NA) for each feed, and NULL or "
         "integer rows.");
  }
  for (R_xlen_t i = 0; i < n; ++i) {
    tessaly::FeedName& feed = names[static_cast<size_t>(i)];
    SEXP column = STRING_ELT(columns, i);
    feed.frame = CHAR(STRING_ELT(name, 0));
    feed.rows = rows;
    if (column == NA_STRING) {
      feed.value = feed.frame;
    } else {
      feed.column = CHAR(column);
      feed.value = feed.frame + "[[\"" + feed.column + "\"]]";
    }
  }
  return names;
}

// The input `name` of a model that has only that one.
const IoInfo& only_input(const SessionHandle& s, const std::string& name) {
  const IoInfo& input = s.inputs[io_index(s.input_names, name, "input")];
  if (s.inputs.size() > 1) {
    fail(Failure::input,
         "The model has %d inputs (%s): give `x` as a named list with a "
         "value for each.",
         static_cast<int>(s.inputs.size()), quoted_list(s.input_names));
  }
  return input;
}

}  // namespace

namespace tessaly {

SEXP run_request(SEXP request, bool keep) {
  const tessaly::Session held = tessaly::session_from(VECTOR_ELT(request, 0));
  SessionHandle& s = *held;
  SEXP feeds = VECTOR_ELT(request, 1);
  SEXP shapes = VECTOR_ELT(request, 2);
  SEXP outputs = VECTOR_ELT(request, 3);
  SEXP integer64 = VECTOR_ELT(request, 4);
  std::optional<Ort::RunOptions> own =
      tessaly::run_options_of(optional_field(request, "run_options"));
  if (TYPEOF(integer64) != LGLSXP || XLENGTH(integer64) != 1 ||
      LOGICAL_RO(integer64)[0] == NA_LOGICAL) {
    fail(Failure::bad_argument, "`integer64` must be TRUE or FALSE.");
  }
  std::optional<tessaly::Batch> batch;
  if (has_field(request, "rows")) {
    if (keep) {
      tessaly::refuse_request(
          "as_values", "a run in batches gives its outputs as R values, not "
                       "kept ones");
    }
    batch.emplace(optional_field(request, "rows"),
                  optional_field(request, "bound"));
  }
  SEXP feed_names = Rf_getAttrib(feeds, R_NamesSymbol);
  if (TYPEOF(feeds) != VECSXP || TYPEOF(feed_names) != STRSXP) {
    fail(Failure::bad_argument,
         "`x` must be a named list with one value for each of the model's "
         "inputs: %s.",
         quoted_list(s.input_names));
  }
  const R_xlen_t n_feeds = XLENGTH(feeds);
  if (TYPEOF(shapes) != VECSXP || XLENGTH(shapes) != n_feeds) {
    fail(Failure::bad_argument, "A run request needs one shape (or NULL) for "
                                "each feed.");
  }

  // Names first: unknown, repeated and missing inputs are reported before
  // any value is converted.
  std::vector<size_t> index(n_feeds);
  std::vector<bool> fed(s.inputs.size(), false);
  for (R_xlen_t i = 0; i < n_feeds; ++i) {
    SEXP name = STRING_ELT(feed_names, i);
    if (name == NA_STRING || CHAR(name)[0] == '\0') {
      fail(Failure::bad_argument,
           "Every element of `x` must be named after a model input; element "
           "%d has no name. The model's inputs are: %s.",
           static_cast<int>(i + 1), quoted_list(s.input_names));
    }
    const std::string text = name_text(name, "Input");
    auto at = std::find(s.input_names.begin(), s.input_names.end(), text);
    if (at == s.input_names.end()) {
      fail(Failure::input,
           "The model has no input named \"%s\". Its inputs are: %s.", text,
           quoted_list(s.input_names));
    }
    index[i] = static_cast<size_t>(at - s.input_names.begin());
    if (fed[index[i]]) {
      fail(Failure::input, "`x` gives input \"%s\" more than once.", text);
    }
    fed[index[i]] = true;
  }
  std::vector<const IoInfo*> missing;
  for (size_t j = 0; j < s.inputs.size(); ++j) {
    if (!fed[j]) missing.push_back(&s.inputs[j]);
  }
  if (!missing.empty()) {
    fail(Failure::input,
         "`x` has no value for %s %s. The model needs every "
         "input in one run.",
         missing.size() == 1 ? "input" : "inputs", described(missing));
  }

  std::vector<size_t> wanted;
  if (outputs == R_NilValue) {
    for (size_t j = 0; j < s.outputs.size(); ++j) wanted.push_back(j);
  } else {
    if (TYPEOF(outputs) != STRSXP || XLENGTH(outputs) == 0) {
      fail(Failure::bad_argument,
           "`output` must be NULL or a character vector of output names.");
    }
    std::unordered_set<std::string> seen;
    for (R_xlen_t i = 0; i < XLENGTH(outputs); ++i) {
      SEXP name = STRING_ELT(outputs, i);
      const std::string text = name == NA_STRING ? "NA"
                                                 : name_text(name, "Output");
      if (name == NA_STRING || !seen.insert(text).second) {
        fail(Failure::bad_argument,
             "`output` must name each output once; \"%s\" is %s.", text,
             name == NA_STRING ? "missing" : "repeated");
      }
      wanted.push_back(io_index(s.output_names, text, "output"));
    }
  }

  std::vector<const IoInfo*> fed_inputs;
  for (size_t k : index) fed_inputs.push_back(&s.inputs[k]);
  const std::vector<tessaly::FeedName> names =
      frame_names(optional_field(request, "frame"), fed_inputs);
  std::vector<Ort::Value> inputs;
  std::vector<const char*> input_names;
  inputs.reserve(n_feeds);
  tessaly::FedValues fed_values(inputs);
  for (R_xlen_t i = 0; i < n_feeds; ++i) {
    const IoInfo& io = s.inputs[index[i]];
    SEXP value = VECTOR_ELT(feeds, i);
    SEXP shape = VECTOR_ELT(shapes, i);
    const tessaly::FeedName& where = names[static_cast<size_t>(i)];
    if (shape != R_NilValue && TYPEOF(shape) != INTSXP) {
      fail(Failure::bad_argument, "The shape of %s must be an integer vector.",
           where.value);
    }
    if (tessaly::is_value(value)) {
      if (shape != R_NilValue) {
        fail(Failure::bad_argument,
             "%s is an ort_value, which has its own shape: give no `shape` "
             "for it.",
             where.value);
      }
      fed_values.feed(tessaly::value_for_input(value, io, where.value));
      input_names.push_back(io.name.c_str());
      continue;
    }
    // A batch takes a data frame as one table too.
    if (!Rf_isVectorAtomic(value) && !(batch && tessaly::is_table(value))) {
      fail(Failure::input,
           "%s must be a vector or array for input \"%s\" (%s %s), not %s.",
           where.value, io.name, io.type, io.shape_text(),
           Rf_type2char(TYPEOF(value)));
    }
    if (batch) {
      // The value's own dims but its rows, which each batch has its own of.
      std::vector<int64_t> dims =
          tessaly::value_dims(io, value, shape, where.value);
      tessaly::check_declared(io, dims, where.value, 1);
      const tessaly::Rows rows = batch->cut(io, dims, where.value);
      inputs.push_back(
          tessaly::make_input(s, io, value, dims, where, {}, rows));
    } else {
      const std::vector<int64_t> dims =
          tessaly::feed_dims(io, value, shape, where.value);
      inputs.push_back(
          keep ? tessaly::make_tensor(io, value, dims, where, s.intra_threads)
               : tessaly::make_input(s, io, value, dims, where));
    }
    input_names.push_back(io.name.c_str());
  }
  std::vector<const char*> output_names;
  for (size_t j : wanted) output_names.push_back(s.output_names[j].c_str());

  std::vector<Ort::Value> results;
  results.reserve(wanted.size());
  for (size_t k = 0; k < wanted.size(); ++k) results.emplace_back(nullptr);
  run(s, own ? *own : s.run_options, input_names.data(), inputs.data(),
      inputs.size(), output_names.data(), results.data(), results.size());
  const bool as_integer64 = LOGICAL_RO(integer64)[0];
  Rcpp::Shield<SEXP> out(
      r::alloc(VECSXP, static_cast<R_xlen_t>(wanted.size())));
  double kept_bytes = 0;
  for (size_t k = 0; k < wanted.size(); ++k) {
    const std::string& name = s.output_names[wanted[k]];
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(k),
                   !keep ? tessaly::fetch_output(results[k], name, as_integer64,
                                                 s.intra_threads)
                   : results[k].HasValue()
                       ? tessaly::value_object(std::move(results[k]), name,
                                               s.intra_threads, kept_bytes)
                       : R_NilValue);
  }
  std::vector<std::string> out_names;
  for (size_t j : wanted) out_names.push_back(s.output_names[j]);
  Rcpp::Shield<SEXP> labels(r::strings(out_names));
  r::set_attr(out, R_NamesSymbol, labels);
  if (batch) return batch->bind(out);
  if (!keep) return out;
  Rcpp::Shield<SEXP> bytes(r::scalar_real(kept_bytes));
  return r::named_list({"outputs", "bytes"}, {out, bytes});
}

SEXP run_value(SEXP request) {
  const Session held = session_from(VECTOR_ELT(request, 0));
  SessionHandle& s = *held;
  SEXP names[2] = {VECTOR_ELT(request, 2), VECTOR_ELT(request, 3)};
  for (SEXP name : names) {
    if (TYPEOF(name) != STRSXP || XLENGTH(name) != 1 ||
        STRING_ELT(name, 0) == NA_STRING) {
      refuse_request("run_value", "its input and output are not names");
    }
  }
  const IoInfo& input =
      only_input(s, name_text(STRING_ELT(names[0], 0), "Input"));
  const size_t out = io_index(
      s.output_names, name_text(STRING_ELT(names[1], 0), "Output"), "output");
  std::vector<Ort::Value> inputs;
  FedValues fed(inputs);
  fed.feed(value_for_input(VECTOR_ELT(request, 1), input, "x"));
  const char* in_name = input.name.c_str();
  const char* out_name = s.output_names[out].c_str();
  Ort::Value result{nullptr};
  run(s, s.run_options, &in_name, inputs.data(), 1, &out_name, &result, 1);
  if (!result.HasValue()) return R_NilValue;
  double bytes = 0;
  return value_object(std::move(result), s.output_names[out], s.intra_threads,
                      bytes);
}

}  // namespace tessaly

namespace {

// Bytes on the stack for the values of a small input.
constexpr size_t kInputRoom = 2048;

// Runs `input`, the model's only input, on `data` with `dims`, and returns
// output `out` as an R value.
SEXP run_one(SessionHandle& s, const IoInfo& input, size_t out, SEXP data,
             tessaly::Dims dims) {
  alignas(64) unsigned char values[kInputRoom];
  const Ort::Value tensor = tessaly::make_input(
      s, input, data, dims, "data", tessaly::InputRoom{values, sizeof values});
  const char* in_name = input.name.c_str();
  const char* out_name = s.output_names[out].c_str();
  Ort::Value result{nullptr};
  run(s, s.run_options, &in_name, &tensor, 1, &out_name, &result, 1);
  return tessaly::fetch_output(result, s.output_names[out], false,
                               s.intra_threads);
}

SEXP run_array(SEXP session, SEXP data, const std::vector<int>& shape,
               const std::string& input_name, const std::string& output_name) {
  const tessaly::Session held = tessaly::session_from(session);
  SessionHandle& s = *held;
  const IoInfo& input = only_input(s, input_name);
  const size_t out = io_index(s.output_names, output_name, "output");
  tessaly::DimBuffer room(shape.size());
  checked_dims(shape, XLENGTH(data), room.data());
  const tessaly::Dims dims(room.data(), shape.size());
  tessaly::check_declared(input, dims, "data");
  return run_one(s, input, out, data, dims);
}

}  // namespace

Rcpp::RObject ort_run(SEXP session, Rcpp::NumericVector data,
                      std::vector<int> shape, std::string input_name,
                      std::string output_name) {
  return tessaly::translated([&]() -> Rcpp::RObject {
    try {
      if (SEXP answer = tessaly::answer_request(session)) return answer;
      return run_array(session, data, shape, input_name, output_name);
    } catch (const Rcpp::internal::InterruptedException&) {
      // With R's interrupts suspended, R would take the interrupt later and
      // this call would seem to have returned NULL: say it failed instead.
      if (R_interrupts_suspended) {
        fail(Failure::run,
             "The run was interrupted (while R held interrupts back), so it "
             "has no result.");
      }
      throw;
    }
  });
}
