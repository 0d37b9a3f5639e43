// The wire-format reader of protobuf.h.
#include "protobuf.h"

#include "platform.h"

#include <algorithm>
#include <cstring>

namespace tessaly {
namespace protobuf {

Source::Source(const std::string& path)
    : file_(platform::runtime_path(path).c_str(), std::ios::binary) {
  // A file that does not open keeps size 0, so at() returns null for any read of a byte or more.
  if (!file_) return;
  file_.seekg(0, std::ios::end);
  const std::streamoff end = file_.tellg();
  if (end > 0) size_ = static_cast<uint64_t>(end);
}

const unsigned char* Source::at(uint64_t offset, uint64_t n) {
  // Gives an empty value an address that is not null, so that callers do not take it for a failed
  // read.
  static const unsigned char nothing = 0;
  // Subtracting keeps a huge n, taken from the model's own lengths, from wrapping offset + n back
  // into range.
  if (offset > size_ || n > size_ - offset) return nullptr;
  if (n == 0) return &nothing;
  if (data_ != nullptr) return data_ + offset;
  if (offset >= start_ && offset - start_ + n <= window_.size()) {
    return window_.data() + (offset - start_);
  }
  if (n > largest_read) return nullptr;
  const uint64_t want =
      std::min<uint64_t>(std::max<uint64_t>(n, window_bytes), size_ - offset);
  window_.resize(static_cast<size_t>(want));
  // A short read leaves the stream failed, and seekg() would then do nothing.
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(offset));
  file_.read(reinterpret_cast<char*>(window_.data()),
             static_cast<std::streamsize>(want));
  if (static_cast<uint64_t>(file_.gcount()) != want) {
    // The buffer was overwritten but start_ was not moved; emptied, it can match no later request.
    window_.clear();
    return nullptr;
  }
  start_ = offset;
  return window_.data();
}

bool varint(const unsigned char* p, uint64_t n, uint64_t& i, uint64_t& out) {
  out = 0;
  // Seven bits a byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. At most ten bytes are
  // taken.
  for (int shift = 0; shift < 64 && i < n; shift += 7) {
    const unsigned char byte = p[i++];
    out |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return true;
  }
  return false;
}

bool read_field(Source& src, uint64_t pos, uint64_t end, Field& f) {
  if (pos >= end) return false;
  // Room for two varints of ten bytes, the key and then a value or length.
  const uint64_t n = std::min<uint64_t>(20, end - pos);
  const unsigned char* p = src.at(pos, n);
  if (p == nullptr) return false;
  uint64_t i = 0, key = 0;
  if (!varint(p, n, i, key)) return false;
  f.number = key >> 3;
  f.wire = static_cast<int>(key & 7);
  f.length = 0;
  switch (f.wire) {
    case 0:
      f.start = pos + i;
      if (!varint(p, n, i, f.value)) return false;
      f.next = pos + i;
      break;
    case 1:
    case 5:
      f.start = pos + i;
      f.next = f.start + (f.wire == 1 ? 8 : 4);
      break;
    case 2:
      if (!varint(p, n, i, f.length)) return false;
      f.start = pos + i;
      // Checked before the sum below, which a huge length could wrap.
      if (f.length > end - f.start) return false;
      f.next = f.start + f.length;
      break;
    default: return false;
  }
  // Catches a fixed-width value that runs past the end.
  return f.next <= end;
}

bool text(Source& src, const Field& f, std::string& out) {
  const unsigned char* p = src.at(f.start, f.length);
  if (p == nullptr || std::memchr(p, 0, static_cast<size_t>(f.length))) {
    return false;
  }
  out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(f.length));
  return true;
}

}  // namespace protobuf
}  // namespace tessaly
