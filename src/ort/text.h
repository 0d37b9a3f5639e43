// R's strings as the UTF-8 text a string tensor holds.
//
// An R string is ASCII, marked UTF-8, marked latin1, marked bytes, or in the
// native encoding of the locale. R's own translation to UTF-8 writes what it
// cannot translate as "<c3>" and goes on, and passes marked UTF-8 through
// unchecked: the model would see other text than the user's, and a lookup
// table in it would miss without a word. Here each string is made UTF-8
// without loss, or refused with the reason.
#ifndef TESSALY_ORT_TEXT_H
#define TESSALY_ORT_TEXT_H

#include <Rcpp.h>

#include <deque>
#include <string>

namespace tessaly {

// Why a string is not UTF-8 text.
enum class TextProblem {
  none,
  bytes,         // marked as bytes: it has no encoding to translate from
  invalid_utf8,  // marked UTF-8, and not valid UTF-8
  latin1,        // marked latin1, with a byte R's latin1 (Windows-1252)
                 // leaves undefined
  native         // native, and the locale's encoding cannot translate it
};

// Whether `n` bytes at `text` are valid UTF-8: no stray or missing
// continuation bytes, no overlong forms, no surrogates, nothing above
// U+10FFFF (what R's validUTF8() accepts).
bool valid_utf8(const char* text, size_t n);

// The bytes of `s`, a CHARSXP, for a message: printable ASCII as it is
// (with " and \ escaped), every other byte as R writes those it cannot
// translate, "<fc>"; cut short after `limit` bytes.
std::string shown_bytes(SEXP s, size_t limit = 40);

// Makes R's strings UTF-8 for one tensor. The converters from the native
// encoding and from latin1 are opened on first need, once.
class Utf8Texts {
 public:
  Utf8Texts() = default;
  ~Utf8Texts();
  Utf8Texts(const Utf8Texts&) = delete;
  Utf8Texts& operator=(const Utf8Texts&) = delete;

  // The text of `s` (a CHARSXP, not NA) as UTF-8 and NUL-terminated: R's
  // own bytes where they are UTF-8 already, else a translation this object
  // keeps until it is destroyed. nullptr, with `problem` set, where `s`
  // cannot be UTF-8 without loss.
  const char* text(SEXP s, TextProblem& problem);

 private:
  const char* translated(void*& converter, const char* from, SEXP s);

  void* native_ = nullptr;  // R's iconv descriptors; nullptr until opened
  void* latin1_ = nullptr;
  std::deque<std::string> made_;  // a deque keeps each text where it is
};

}  // namespace tessaly

#endif
