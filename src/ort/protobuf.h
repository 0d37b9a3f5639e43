// A reader of protobuf's wire format, enough to walk ONNX's messages
// (ModelProto and what it holds) over a model's bytes in memory or in its
// file. A file is read through a small window where a field is, so that
// what a walk does not look into (tensors' data, most of a model) is
// stepped over by its length, never read.
#ifndef TESSALY_ORT_PROTOBUF_H
#define TESSALY_ORT_PROTOBUF_H

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace tessaly {
namespace protobuf {

// The model's bytes at an offset: a block of memory, or a window of the
// file (a UTF-8 path) read where a field is, so that a large model is
// never held.
class Source {
 public:
  Source(const unsigned char* data, uint64_t size) : data_(data), size_(size) {}
  explicit Source(const std::string& path);

  uint64_t size() const { return size_; }

  // `n` bytes from `offset`, or null where they are past the end or cannot
  // be read. Valid until the next call.
  const unsigned char* at(uint64_t offset, uint64_t n);

 private:
  static constexpr uint64_t window_bytes = 64 * 1024;
  // No text or list of labels a walk reads comes near this.
  static constexpr uint64_t largest_read = 64 * 1024 * 1024;

  const unsigned char* data_ = nullptr;
  uint64_t size_ = 0;
  std::ifstream file_;
  std::vector<unsigned char> window_;
  uint64_t start_ = 0;
};

// A varint at p[i] of `n` bytes, i moved past it; false where it runs out.
bool varint(const unsigned char* p, uint64_t n, uint64_t& i, uint64_t& out);

struct Field {
  uint64_t number = 0;
  int wire = 0;
  uint64_t start = 0;   // where its value starts
  uint64_t length = 0;  // of a length-delimited value
  uint64_t value = 0;   // of a varint
  uint64_t next = 0;    // where the next field starts
};

// The field at `pos`, which must end by `end`; false where there is none
// or the bytes make no sense.
bool read_field(Source& src, uint64_t pos, uint64_t end, Field& f);

// A string field's bytes; false where they cannot be read or hold a NUL,
// which no R string can.
bool text(Source& src, const Field& f, std::string& out);

}  // namespace protobuf
}  // namespace tessaly

#endif
