// Values kept in the runtime's memory, which R holds as ort_value objects:
//   list(handle = <external pointer>, kind = "tensor", "sequence" or "map",
//        type = "float", "sequence<float>", ..., dims = <integer: a tensor's
//        shape; NULL for the other kinds>, bytes = <double>)
// of class "ort_value", made here and never changed: what the list says is
// what the handle holds. The handle's address is a heap-held shared_ptr to
// the value, freed by the handle's finalizer; a run that feeds the value
// holds a copy for the whole call. The requests that make and read values
// are request.h's.
//
// Values do not travel: a value restored by readRDS() or made in a parent
// process is refused, with a message saying to make it again.
#include "value.h"

#include "elements.h"
#include "io.h"
#include "output_memory.h"
#include "r_api.h"
#include "request.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

namespace tessaly {

namespace {

std::atomic<int64_t> values_alive{0};
std::atomic<int64_t> bytes_alive{0};

SEXP value_tag() {
  static SEXP tag = Rf_install("tessaly_value");
  return tag;
}

int64_t element_bytes(ONNXTensorElementDataType type) {
  return visit_element(type, [](auto tag) -> int64_t {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_void_v<T>) {
      return 0;
    } else {
      return static_cast<int64_t>(sizeof(T));
    }
  });
}

// What a value's contents take: its elements, and a sequence's or a map's
// parts.
int64_t bytes_of(const Ort::Value& value) {
  if (!value.HasValue()) return 0;
  if (value.IsTensor()) {
    Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    const int64_t n = static_cast<int64_t>(info.GetElementCount());
    const ONNXTensorElementDataType type = info.GetElementType();
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING) {
      return n * element_bytes(type) +
             static_cast<int64_t>(value.GetStringTensorDataLength());
    }
    return n * element_bytes(type);
  }
  Ort::AllocatorWithDefaultOptions allocator;
  int64_t total = 0;
  const ONNXType kind = value.GetTypeInfo().GetONNXType();
  const size_t parts = kind == ONNX_TYPE_MAP ? 2 : value.GetCount();
  for (size_t i = 0; i < parts; ++i) {
    total += bytes_of(value.GetValue(static_cast<int>(i), allocator));
  }
  return total;
}

const char* kind_name(ONNXType kind) {
  switch (kind) {
    case ONNX_TYPE_TENSOR: return "tensor";
    case ONNX_TYPE_SEQUENCE: return "sequence";
    case ONNX_TYPE_MAP: return "map";
    default: return "other";
  }
}

// "float [1, 16]" for a tensor, the type alone for the other kinds.
std::string described(const ValueHandle& v) {
  return v.kind == ONNX_TYPE_TENSOR ? v.type + " " + dims_text(v.dims, "[", "]")
                                    : v.type;
}

// The heap-held shared_ptr behind a handle, freed here: a run still using
// the value keeps it.
void finalize(SEXP handle) {
  std::unique_ptr<Value> owned(static_cast<Value*>(R_ExternalPtrAddr(handle)));
  R_ClearExternalPtr(handle);
}

SEXP handle_of(SEXP x, const std::string& where) {
  SEXP handle = TYPEOF(x) == VECSXP && XLENGTH(x) > 0 ? VECTOR_ELT(x, 0)
                                                      : R_NilValue;
  if (!is_value(x) || TYPEOF(handle) != EXTPTRSXP ||
      R_ExternalPtrTag(handle) != value_tag()) {
    fail(Failure::bad_argument,
         "%s must be an ort_value made by ort_value() or ort_run(as = "
         "\"value\"), not an object of type '%s'.",
         where, Rf_type2char(TYPEOF(x)));
  }
  return handle;
}

// The value behind `x`, if it is this process's; null otherwise.
Value usable_value(SEXP handle) {
  const auto* holder = static_cast<const Value*>(R_ExternalPtrAddr(handle));
  if (holder == nullptr || !*holder ||
      (*holder)->generation != fork_generation()) {
    return nullptr;
  }
  return *holder;
}

Value value_from(SEXP x, const std::string& where) {
  SEXP handle = handle_of(x, where);
  Value v = usable_value(handle);
  if (v) return v;
  if (R_ExternalPtrAddr(handle) == nullptr) {
    fail(Failure::bad_argument,
         "%s is an ort_value restored from a file or sent from another R "
         "process: its contents stayed in the process that made it. Make it "
         "again here with ort_value(), or keep as.array() of it instead.",
         where);
  }
  fail(Failure::bad_argument,
       "%s is an ort_value of the process this one was forked from: its "
       "memory is the parent's copy. Make it again here with ort_value(), "
       "or give the child as.array() of it instead.",
       where);
}

ONNXTensorElementDataType element_named(SEXP type) {
  if (TYPEOF(type) == STRSXP && XLENGTH(type) == 1 &&
      STRING_ELT(type, 0) != NA_STRING) {
    const char* name = CHAR(STRING_ELT(type, 0));
#define TESSALY_MATCH(code, T, text) \
  if (std::strcmp(name, text) == 0) return ONNX_TENSOR_ELEMENT_DATA_TYPE_##code;
    TESSALY_ELEMENT_TYPES(TESSALY_MATCH)
#undef TESSALY_MATCH
  }
  std::string names;
#define TESSALY_LIST(code, T, text) \
  names += std::string(names.empty() ? "\"" : ", \"") + text + "\"";
  TESSALY_ELEMENT_TYPES(TESSALY_LIST)
#undef TESSALY_LIST
  fail(Failure::bad_argument, "`type` must be one of %s.", names);
}

int default_threads() {
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

bool is_flag(SEXP x) {
  return TYPEOF(x) == LGLSXP && XLENGTH(x) == 1 &&
         LOGICAL_RO(x)[0] != NA_LOGICAL;
}

}  // namespace

ValueHandle::ValueHandle(Ort::Value value_, std::string name_, int threads_)
    : value(std::move(value_)),
      name(std::move(name_)),
      threads(threads_),
      generation(fork_generation()) {
  if (value.IsTensor()) {
    Ort::TensorTypeAndShapeInfo info = value.GetTensorTypeAndShapeInfo();
    kind = ONNX_TYPE_TENSOR;
    element = info.GetElementType();
    dims = info.GetShape();
    type = element_type_name(element);
    // A numeric tensor's bytes from what is read already; texts and the
    // other kinds are walked.
    bytes = element == ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING
                ? bytes_of(value)
                : static_cast<int64_t>(info.GetElementCount()) *
                      element_bytes(element);
  } else {
    Ort::TypeInfo info = value.GetTypeInfo();
    kind = info.GetONNXType();
    type = type_text(info.GetConst());
    bytes = bytes_of(value);
  }
  values_alive.fetch_add(1);
  bytes_alive.fetch_add(bytes);
}

ValueHandle::~ValueHandle() {
  values_alive.fetch_sub(1);
  bytes_alive.fetch_sub(bytes);
  // The parent's memory, whose allocator's state fork() copied as it was:
  // freed when this process ends.
  if (generation != fork_generation()) value.release();
}

bool is_value(SEXP x) {
  return TYPEOF(x) == VECSXP && Rf_inherits(x, "ort_value");
}

Value value_for_input(SEXP x, const IoInfo& io, const std::string& where) {
  Value v = value_from(x, where);
  if (io.kind == ONNX_TYPE_TENSOR &&
      (v->kind != ONNX_TYPE_TENSOR || v->element != io.element)) {
    fail(Failure::input,
         "Input \"%s\" takes a tensor of %s %s, but %s is an ort_value of %s. "
         "A value is fed as it is, never converted: make one with "
         "ort_value(..., type = \"%s\").",
         io.name, io.type, io.shape_text(), where, described(*v), io.type);
  }
  if (io.kind != ONNX_TYPE_TENSOR && v->type != io.type) {
    fail(Failure::input,
         "Input \"%s\" takes a %s, but %s is an ort_value of "
         "%s.",
         io.name, io.type, where, described(*v));
  }
  if (io.kind == ONNX_TYPE_TENSOR && io.rank_known) {
    bool fits = v->dims.size() == io.dims.size();
    for (size_t i = 0; fits && i < io.dims.size(); ++i) {
      fits = io.dims[i] < 0 || io.dims[i] == v->dims[i];
    }
    if (!fits) {
      fail(Failure::input,
           "Input \"%s\" takes shape %s, but %s is an ort_value of %s. A "
           "value is fed as it is: make one of the model's shape with "
           "ort_value(..., shape = ).",
           io.name, io.shape_text(), where, described(*v));
    }
  }
  return v;
}

SEXP value_object(Ort::Value value, const std::string& name, int threads,
                  double& bytes) {
  auto owned = std::make_unique<Value>(
      std::make_shared<ValueHandle>(std::move(value), name, threads));
  const ValueHandle& v = **owned;
  const bool tensor = v.kind == ONNX_TYPE_TENSOR;
  // The whole object in one protected region: a value is made on every run
  // that keeps its output, and each region costs R a context.
  SEXP out = r::guarded([&] {
    SEXP handle = PROTECT(R_MakeExternalPtr(nullptr, value_tag(), R_NilValue));
    R_RegisterCFinalizerEx(handle, finalize, TRUE);
    SEXP list = PROTECT(Rf_allocVector(VECSXP, 5));
    SET_VECTOR_ELT(list, 0, handle);
    SET_VECTOR_ELT(list, 1, Rf_mkString(kind_name(v.kind)));
    SET_VECTOR_ELT(
        list, 2,
        Rf_ScalarString(Rf_mkCharLenCE(
            v.type.data(), static_cast<int>(v.type.size()), CE_UTF8)));
    if (tensor) {
      SEXP dims = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.dims.size()));
      SET_VECTOR_ELT(list, 3, dims);
      int* to = INTEGER(dims);
      for (size_t i = 0; i < v.dims.size(); ++i) {
        to[i] = v.dims[i] <= std::numeric_limits<int>::max()
                    ? static_cast<int>(v.dims[i])
                    : NA_INTEGER;
      }
    }
    SET_VECTOR_ELT(list, 4, Rf_ScalarReal(static_cast<double>(v.bytes)));
    SEXP labels = PROTECT(Rf_allocVector(STRSXP, 5));
    const char* fields[] = {"handle", "kind", "type", "dims", "bytes"};
    for (int i = 0; i < 5; ++i) SET_STRING_ELT(labels, i, Rf_mkChar(fields[i]));
    Rf_setAttrib(list, R_NamesSymbol, labels);
    Rf_setAttrib(list, R_ClassSymbol, Rf_mkString("ort_value"));
    UNPROTECT(3);
    return list;
  });
  // The finalizer's from here on; nothing is allocated in between.
  R_SetExternalPtrAddr(VECTOR_ELT(out, 0), owned.release());
  bytes += static_cast<double>(v.bytes);
  count_unseen(static_cast<double>(v.bytes));
  return out;
}

SEXP make_value(SEXP request) {
  SEXP data = VECTOR_ELT(request, 0);
  const ONNXTensorElementDataType element =
      element_named(VECTOR_ELT(request, 1));
  SEXP shape = VECTOR_ELT(request, 2);
  if (shape != R_NilValue && TYPEOF(shape) != INTSXP) {
    fail(Failure::bad_argument, "`shape` must be an integer vector or NULL.");
  }
  if (!Rf_isVectorAtomic(data)) {
    fail(Failure::bad_argument,
         "`x` must be a vector or array to make a value of, not %s.",
         Rf_type2char(TYPEOF(data)));
  }
  IoInfo io;  // declares no shape: the value has the one it is given
  io.name = "x";
  io.kind = ONNX_TYPE_TENSOR;
  io.element = element;
  io.type = element_type_name(element);
  const std::vector<int64_t> dims = feed_dims(io, data, shape, "x");
  const int threads = default_threads();
  double bytes = 0;
  return value_object(make_tensor(io, data, dims, "x", threads), "x", threads,
                      bytes);
}

SEXP value_memory() {
  Rcpp::Shield<SEXP> out(r::alloc(REALSXP, 2));
  REAL(out)[0] = static_cast<double>(values_alive.load());
  REAL(out)[1] = static_cast<double>(bytes_alive.load());
  Rcpp::Shield<SEXP> labels(r::strings({"values", "bytes"}));
  r::set_attr(out, R_NamesSymbol, labels);
  return out;
}

SEXP value_as_r(SEXP request) {
  if (!is_flag(VECTOR_ELT(request, 1))) {
    refuse_request("as_r", "its integer64 is not TRUE or FALSE");
  }
  const Value v = value_from(VECTOR_ELT(request, 0), "`x`");
  return fetch_output(v->value, v->name, LOGICAL_RO(VECTOR_ELT(request, 1))[0],
                      v->threads);
}

SEXP value_usable(SEXP request) {
  const bool usable = usable_value(handle_of(VECTOR_ELT(request, 0), "`x`")) !=
                      nullptr;
  return r::guarded([&] { return Rf_ScalarLogical(usable); });
}

}  // namespace tessaly
