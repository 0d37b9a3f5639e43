// R's API as the back-end's C++ frames call it: the one place where R's
// allocators, its text translation and its attribute setters are called
// raw; every other unit calls them through these.
//
// R's allocators end in R's error exit when memory runs out, which would
// jump over the destructors of every C++ object alive at that moment: the
// run's output tensors, a session being made. Every R allocation in the
// back-end goes through guarded(), which turns that exit into a C++
// exception; the routine's shell resumes R's error once all is undone.
// Strings are made as UTF-8 whatever the locale.
#ifndef TESSALY_ORT_R_API_H
#define TESSALY_ORT_R_API_H

#include <Rcpp.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace tessaly {
namespace r {

// Runs `make` (which returns a SEXP) under R's unwind protection. `make`
// must hold no C++ object with a destructor across an R allocation: its
// own exceptions are carried out and rethrown here.
template <typename Make>
SEXP guarded(Make make) {
  // Handed to R through a plain function pointer rather than a
  // std::function, which would allocate for a lambda that captures much:
  // output allocation goes through here on every run.
  struct Call {
    Make& make;
    std::exception_ptr error;
  } call{make, nullptr};
  SEXP out = Rcpp::unwindProtect(
      [](void* data) -> SEXP {
        Call& c = *static_cast<Call*>(data);
        try {
          return c.make();
        } catch (...) {
          c.error = std::current_exception();
          return R_NilValue;
        }
      },
      &call);
  if (call.error) std::rethrow_exception(call.error);
  return out;
}

inline SEXP alloc(SEXPTYPE type, R_xlen_t n) {
  return guarded([&] { return Rf_allocVector(type, n); });
}

// A CHARSXP holding `n` bytes of UTF-8 text.
inline SEXP utf8(const char* text, int n) {
  return guarded([&] { return Rf_mkCharLenCE(text, n, CE_UTF8); });
}

inline SEXP utf8(const std::string& text) {
  return utf8(text.data(), static_cast<int>(text.size()));
}

// The text of a CHARSXP as UTF-8. R's translation can fail, and its error
// must not jump over the caller's frames; text marked UTF-8, and ASCII in
// any encoding, is that already, without a protected region.
inline std::string utf8_of(SEXP text) {
  const char* bytes = CHAR(text);
  const cetype_t encoding = Rf_getCharCE(text);
  if (encoding == CE_UTF8) return bytes;
  if (encoding != CE_BYTES) {
    const char* c = bytes;
    while (static_cast<unsigned char>(*c) - 1u < 0x7fu) ++c;
    if (*c == '\0') return bytes;
  }
  const char* out = nullptr;
  guarded([&] {
    out = Rf_translateCharUTF8(text);
    return R_NilValue;
  });
  return out;
}

inline SEXP strings(const std::vector<std::string>& texts) {
  return guarded([&] {
    SEXP out =
        PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(texts.size())));
    for (size_t i = 0; i < texts.size(); ++i) {
      SET_STRING_ELT(
          out, static_cast<R_xlen_t>(i),
          Rf_mkCharLenCE(texts[i].data(), static_cast<int>(texts[i].size()),
                         CE_UTF8));
    }
    UNPROTECT(1);
    return out;
  });
}

inline SEXP string(const std::string& text) {
  return strings(std::vector<std::string>{text});
}

inline SEXP scalar_real(double value) {
  return guarded([&] { return Rf_ScalarReal(value); });
}

inline void set_attr(SEXP x, SEXP name, SEXP value) {
  guarded([&] {
    Rf_setAttrib(x, name, value);
    return R_NilValue;
  });
}

// An R object kept from R's collector for as long as this lives (R's
// precious list, not a slot that serialize() would write). Kept, and let
// go of, on R's thread.
class Kept {
 public:
  Kept() = default;
  ~Kept() {
    if (x_ != R_NilValue) R_ReleaseObject(x_);
  }
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;

  void keep(SEXP x) {
    if (x != R_NilValue) {
      guarded([&] {
        R_PreserveObject(x);
        return R_NilValue;
      });
    }
    if (x_ != R_NilValue) R_ReleaseObject(x_);
    x_ = x;
  }
  SEXP get() const { return x_; }

 private:
  SEXP x_ = R_NilValue;
};

// The position of the element named `name` in `list`, looking from
// position `from` on, or -1. The list has names; nothing is allocated.
inline R_xlen_t index_of(SEXP list, const char* name, R_xlen_t from = 0) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = from; i < XLENGTH(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return i;
  }
  return -1;
}

// A named list of `values`, which the caller keeps protected.
inline SEXP named_list(const std::vector<std::string>& names,
                       const std::vector<SEXP>& values) {
  Rcpp::Shield<SEXP> out(alloc(VECSXP, static_cast<R_xlen_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(i), values[i]);
  }
  Rcpp::Shield<SEXP> labels(strings(names));
  set_attr(out, R_NamesSymbol, labels);
  return out;
}

}  // namespace r
}  // namespace tessaly

#endif
