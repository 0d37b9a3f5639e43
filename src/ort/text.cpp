// R's strings as UTF-8 (see text.h).
#include "text.h"

#include <R_ext/Riconv.h>

#include <cerrno>
#include <cstdio>

namespace tessaly {

namespace {

void* const kCannotOpen = reinterpret_cast<void*>(-1);

bool is_ascii(const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// Converts `n` bytes at `in` with `cd`, an open iconv descriptor, into
// `out`; false where the input holds a sequence the source encoding does
// not define, or ends within one.
bool convert(void* cd, const char* in, size_t n, std::string& out) {
  Riconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  out.assign(n * 2 + 8, '\0');
  size_t used = 0;
  const char* from = in;
  size_t left = n;
  for (;;) {
    char* to = &out[used];
    size_t room = out.size() - used;
    // Once the input is done, one more call ends any shift state.
    const bool input = left > 0;
    const size_t result = input ? Riconv(cd, &from, &left, &to, &room)
                                : Riconv(cd, nullptr, nullptr, &to, &room);
    const int error = errno;
    used = out.size() - room;
    if (result != static_cast<size_t>(-1)) {
      if (!input) break;
    } else if (error == E2BIG) {
      out.resize(out.size() * 2);
    } else {
      return false;  // EILSEQ or EINVAL
    }
  }
  out.resize(used);
  return true;
}

}  // namespace

bool valid_utf8(const char* text, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < length || p[i + 1] < low || p[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

std::string shown_bytes(SEXP s, size_t limit) {
  const char* text = CHAR(s);
  const size_t n = static_cast<size_t>(LENGTH(s));
  std::string out;
  for (size_t i = 0; i < n && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02x>", c);
      out += hex;
    }
  }
  if (n > limit) out += "...";
  return out;
}

Utf8Texts::~Utf8Texts() {
  for (void* cd : {native_, latin1_}) {
    if (cd != nullptr && cd != kCannotOpen) Riconv_close(cd);
  }
}

const char* Utf8Texts::translated(void*& converter, const char* from, SEXP s) {
  if (converter == nullptr) converter = Riconv_open("UTF-8", from);
  if (converter == kCannotOpen) return nullptr;
  std::string out;
  if (!convert(converter, CHAR(s), static_cast<size_t>(LENGTH(s)), out) ||
      !valid_utf8(out.data(), out.size())) {
    return nullptr;
  }
  made_.push_back(std::move(out));
  return made_.back().c_str();
}

const char* Utf8Texts::text(SEXP s, TextProblem& problem) {
  problem = TextProblem::none;
  const char* bytes = CHAR(s);
  const size_t n = static_cast<size_t>(LENGTH(s));
  const cetype_t encoding = Rf_getCharCE(s);
  if (encoding == CE_BYTES) {
    problem = TextProblem::bytes;
    return nullptr;
  }
  if (is_ascii(bytes, n)) return bytes;
  const char* out = nullptr;
  switch (encoding) {
    case CE_UTF8:
      if (valid_utf8(bytes, n)) out = bytes;
      if (!out) problem = TextProblem::invalid_utf8;
      break;
    case CE_LATIN1:
      // As R translates latin1: as Windows-1252, whose 0x80-0x9F are
      // letters and signs rather than control characters.
      out = translated(latin1_, "CP1252", s);
      if (!out) problem = TextProblem::latin1;
      break;
    default:
      // The native encoding, whatever the locale: a UTF-8 locale's
      // translation checks the bytes (and the result is checked again, as
      // some iconv take code points above U+10FFFF).
      out = translated(native_, "", s);
      if (!out) problem = TextProblem::native;
      break;
  }
  return out;
}

}  // namespace tessaly
